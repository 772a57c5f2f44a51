/*
 * Prints this source's path as the compiler saw it in __FILE__.
 */
#include "probe.h"

int Probe() { return Where(__FILE__); }
