// SPDX-License-Identifier: MIT
#include "run/Browser.h"
