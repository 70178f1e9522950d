// Everything the engine knows about 3D colour LUTs, for callers that want the whole module: the table and its
// operations, the .cube format, the built-in looks and camera conversions, the lut3d filter text and the
// materialiser that turns a clip's LUT effect into a file. Each header states its own contract.
#pragma once

#include "color/builtin_luts.h"
#include "color/camera_log.h"
#include "color/cube_format.h"
#include "color/looks.h"
#include "color/lut3d_filter.h"
#include "color/lut_materialize.h"
#include "color/lut_table.h"
#include "common/errors.h"
