// query.cpp - (to be written)
#include "internal.h"
