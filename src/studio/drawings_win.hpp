// The five status drawings: brand, side status card, route console, deployment flow
// strip and activity bar. They paint a view of the window's state (view.hpp) and change
// nothing.
#pragma once

#include "studio/view.hpp"
#include "studio/widgets_win.hpp"

#include <array>
#include <string>

namespace vantor::studio {

void drawBrand(Canvas& c, int width, int height, const studioView& v);
void drawSideStatus(Canvas& c, int width, int height, const studioView& v);
void drawOverview(Canvas& c, int width, int height, const studioView& v);
void drawFlow(Canvas& c, int width, int height, const studioView& v);
void drawActivity(Canvas& c, int width, int height, const studioView& v);

}  // namespace vantor::studio
