// common.cpp - (to be written)
#include "hooks.h"
