#pragma once
#include <vector>

// A smooth test surface of rows x cols (row-major, radians): peaks and valleys
// of height about `amplitude` on a gentle tilt. Computed in double, rounded
// once to float. 480 x 640 with amplitude 20 spans more than 40 rad with no
// step between neighbours above pi/2.
std::vector<float> synthetic_surface(int rows, int cols, double amplitude);

// The phase wrapped into (-pi, pi], computed in double and rounded to float.
float wrap_phase(float phase);
std::vector<float> wrap_phases(const std::vector<float>& phase);
