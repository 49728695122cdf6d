// types_addr.cpp - (to be written)
#include "internal.h"
