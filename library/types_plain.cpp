// types_plain.cpp - (to be written)
#include "internal.h"
