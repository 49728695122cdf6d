// ovrquery.cpp
#include "hooks.h"
int Hmain(int, char **) { return 0; }
