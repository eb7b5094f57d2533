// Returns the constant 1, distinct from the 2 and 3 of its sibling functions.
int Listed() { return 1; }
