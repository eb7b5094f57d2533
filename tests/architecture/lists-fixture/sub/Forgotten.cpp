// Yields 3 from a function with external linkage, so a second definition would clash at link time.
int Forgotten() { return 3; }
