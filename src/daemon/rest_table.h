// The daemon's REST functions: one row per API path.
#pragma once

#include <span>

#include "http/rest_function.h"

std::span<const rest_row> rest_table();
