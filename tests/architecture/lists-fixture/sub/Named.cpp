// Gives back 2 without reading any state, so repeated calls agree.
int Named() { return 2; }
