// String-table resources of the program, compiled from resources/*.rc at build time.
#pragma once

#include "platform/win16/types.h"

// Copies the string with number id into buffer (at most size - 1 characters and a NUL) and
// gives the number of characters copied; 0 when no string has that number.
int LoadString(HINSTANCE instance, UINT id, LPSTR buffer, int size);
