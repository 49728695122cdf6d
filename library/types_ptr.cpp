// types_ptr.cpp - (to be written)
#include "internal.h"
