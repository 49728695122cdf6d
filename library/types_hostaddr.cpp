// types_hostaddr.cpp - (to be written)
#include "internal.h"
