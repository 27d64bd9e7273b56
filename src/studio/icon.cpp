/*
 * Builds named icons from line segments and filled shapes, and turns them into RGBA pixels.
 * shapeOf fills an iconShape through its drawing helpers, which reduce curves to short segments,
 * so strokes need only one distance function. Render maps each pixel centre back to the 24-unit
 * grid, measures its distance to the strokes and fills, and converts that to alpha. Tile reuses
 * Render for its glyph and blends it over a rounded square measured directly in pixels.
 */
#include "studio/icon.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace vantor::studioicon {

namespace {

constexpr double degree = std::numbers::pi / 180.0;

}  // namespace

void iconShape::line(double x0, double y0, double x1, double y1) { segments.push_back({x0, y0, x1, y1}); }

// Joins consecutive points only; a closed outline has to repeat its first point at the end, as
// "play" does. Fewer than two points add nothing.
void iconShape::poly(std::initializer_list<Point> points) {
    const Point* prev = nullptr;
    for (const Point& p : points) {
        if (prev) line(prev->x, prev->y, p.x, p.y);
        prev = &p;
    }
}

void iconShape::arc(double cx, double cy, double r, double a0, double a1) {
    // One chord covers at most 6 degrees: a quarter turn takes 15 chords, a full circle 60. At
    // radius 9 a chord strays only about 0.012 units from the true curve.
    const int n = std::max(2, static_cast<int>(std::ceil(std::abs(a1 - a0) / 6.0)));
    double px = cx + r * std::cos(a0 * degree);
    double py = cy + r * std::sin(a0 * degree);
    for (int k = 1; k <= n; ++k) {
        const double a = (a0 + k * (a1 - a0) / n) * degree;
        const double x = cx + r * std::cos(a);
        const double y = cy + r * std::sin(a);
        line(px, py, x, y);
        px = x;
        py = y;
    }
}

void iconShape::ellipse(double cx, double cy, double rx, double ry) {
    double px = cx + rx, py = cy;
    for (int k = 1; k <= 60; ++k) {
        const double t = 2 * std::numbers::pi * k / 60;
        const double x = cx + rx * std::cos(t);
        const double y = cy + ry * std::sin(t);
        line(px, py, x, y);
        px = x;
        py = y;
    }
}

void iconShape::rrect(double x, double y, double w, double h, double r) {
    line(x + r, y, x + w - r, y);
    line(x + w, y + r, x + w, y + h - r);
    line(x + w - r, y + h, x + r, y + h);
    line(x, y + h - r, x, y + r);
    // The sides above stop r short of each corner, and these quarter arcs join them. As y points
    // down, -90 is the top, so -90 to 0 is the top right corner.
    arc(x + w - r, y + r, r, -90, 0);
    arc(x + w - r, y + h - r, r, 0, 90);
    arc(x + r, y + h - r, r, 90, 180);
    arc(x + r, y + r, r, 180, 270);
}

// (x, y) is the tip and angle the direction it points. The barbs run backwards, 42 degrees either
// side of the reverse direction: angle 0 and length 3.4 put their ends about 2.53 behind the tip
// and 2.28 to each side.
void iconShape::head(double x, double y, double angle, double length) {
    for (double phi : {angle + 180 - 42, angle + 180 + 42})
        line(x, y, x + length * std::cos(phi * degree), y + length * std::sin(phi * degree));
}

void iconShape::fillCircle(double cx, double cy, double r) { fills.push_back({true, cx, cy, r, 0, 0}); }

void iconShape::fillBox(double x, double y, double w, double h, double r) { fills.push_back({false, x, y, w, h, r}); }

// This list and the branches of shapeOf are kept by hand, so a new icon needs an entry in both.
const std::vector<std::string_view>& Names() {
    static const std::vector<std::string_view> names = {
        "chat",  "help",  "play",   "stop",   "undo",     "route",  "rules",   "globe",
        "pulse", "arrow", "check",  "cross",  "server",   "upload", "download", "folder",
        "relink", "monitor", "refresh", "sliders", "external", "transfer"};
    return names;
}

bool shapeOf(std::string_view name, iconShape& s) {
    // Clearing first lets a caller reuse one shape, and leaves it empty when the name is unknown.
    s = {};
    if (name == "chat") {
        s.rrect(4, 4.5, 16, 12, 3);
        s.poly({{8.5, 16.5}, {8, 20}, {12.5, 16.5}});
    } else if (name == "help") {
        s.circle(12, 12, 9);
        s.arc(12, 9.6, 2.6, 180, 390);
        // Starts where the arc ends: 30 degrees on radius 2.6 around (12, 9.6) is about (14.25,
        // 10.9). Moving the arc means moving this line too.
        s.line(14.25, 10.9, 12, 12.6);
        s.line(12, 12.6, 12, 13.8);
        s.fillCircle(12, 16.8, 1.15);
    } else if (name == "play") {
        s.poly({{8, 5.5}, {18.5, 12}, {8, 18.5}, {8, 5.5}});
    } else if (name == "stop") {
        s.circle(12, 12, 9);
        s.fillBox(9, 9, 6, 6, 1.2);
    } else if (name == "undo") {
        s.arc(12.5, 13, 6.5, 180, 450);
        // The head sits at the arc's start, (6, 13), and points down, against the direction in
        // which the arc is traced.
        s.head(6, 13, 90, 3.4);
    } else if (name == "route") {
        s.circle(6.5, 6.5, 2.5);
        s.line(9, 6.5, 13.5, 6.5);
        s.arc(13.5, 10.5, 4, -90, 0);
        s.line(17.5, 10.5, 17.5, 15);
        s.circle(17.5, 17.5, 2.5);
    } else if (name == "rules") {
        for (double y : {7.0, 12.0, 17.0}) s.fillCircle(5, y, 1.3);
        s.line(9, 7, 20, 7);
        s.line(9, 12, 20, 12);
        s.line(9, 17, 16, 17);
    } else if (name == "globe") {
        s.circle(12, 12, 9);
        s.ellipse(12, 12, 4, 9);
        s.line(3, 12, 21, 12);
    } else if (name == "pulse") {
        s.poly({{3, 12}, {7, 12}, {9.5, 6}, {14.5, 18}, {17, 12}, {21, 12}});
    } else if (name == "arrow") {
        s.line(5, 12, 19, 12);
        s.poly({{13, 6}, {19, 12}, {13, 18}});
    } else if (name == "check") {
        s.poly({{5, 12.5}, {9.8, 17}, {19, 7}});
    } else if (name == "cross") {
        s.line(6.5, 6.5, 17.5, 17.5);
        s.line(17.5, 6.5, 6.5, 17.5);
    } else if (name == "server") {
        s.rrect(4, 4, 16, 7, 2);
        s.rrect(4, 13, 16, 7, 2);
        s.fillCircle(8, 7.5, 1.1);
        s.fillCircle(8, 16.5, 1.1);
    } else if (name == "upload") {
        s.line(12, 14.5, 12, 3.5);
        s.poly({{7.5, 8}, {12, 3.5}, {16.5, 8}});
        s.poly({{4, 14.5}, {4, 19}, {20, 19}, {20, 14.5}});
    } else if (name == "download") {
        s.line(12, 3.5, 12, 14.5);
        s.poly({{7.5, 10}, {12, 14.5}, {16.5, 10}});
        s.poly({{4, 14.5}, {4, 19}, {20, 19}, {20, 14.5}});
    } else if (name == "folder") {
        s.poly({{3.5, 6}, {9.5, 6}, {11.5, 8.5}, {20.5, 8.5}, {20.5, 18.5}, {3.5, 18.5}, {3.5, 6}});
    } else if (name == "relink") {
        s.arc(12, 12, 7, 200, 340);
        s.head(18.58, 9.6, 70, 3.2);
        s.arc(12, 12, 7, 20, 160);
        s.head(5.42, 14.4, 250, 3.2);
    } else if (name == "monitor") {
        s.rrect(3.5, 4.5, 17, 12, 2);
        s.line(12, 16.5, 12, 19.5);
        s.line(8.5, 19.5, 15.5, 19.5);
    } else if (name == "refresh") {
        s.arc(12, 12, 7, -60, 230);
        // The arc's end at 230 degrees is about (7.5, 6.64), and its direction there is 230 + 90 =
        // 320, the same as -40. The heads of "relink" are derived in the same way.
        s.head(7.5, 6.64, -40, 3.4);
    } else if (name == "sliders") {
        s.line(4, 7, 12.6, 7);
        s.circle(15, 7, 2.4);
        s.line(17.4, 7, 20, 7);
        s.line(4, 17, 6.6, 17);
        s.circle(9, 17, 2.4);
        s.line(11.4, 17, 20, 17);
    } else if (name == "external") {
        s.poly({{10.5, 5}, {5, 5}, {5, 19}, {19, 19}, {19, 13.5}});
        s.poly({{13.5, 5}, {19, 5}, {19, 10.5}});
        s.line(19, 5, 11.5, 12.5);
    } else if (name == "transfer") {
        s.line(4, 8.5, 19, 8.5);
        s.poly({{15.5, 5}, {19, 8.5}, {15.5, 12}});
        s.line(20, 15.5, 5, 15.5);
        s.poly({{8.5, 12}, {5, 15.5}, {8.5, 19}});
    } else {
        return false;
    }
    return true;
}

double clamp01(double v) { return std::min(1.0, std::max(0.0, v)); }

double segDistance(Point p, const Segment& s) {
    const double dx = s.x1 - s.x0, dy = s.y1 - s.y0;
    const double len2 = dx * dx + dy * dy;
    double t = 0;
    // Clamping t makes points beyond an end measure to that end, which gives strokes round caps. A
    // zero-length segment keeps t = 0 and acts as a point, avoiding a division by zero.
    if (len2 != 0) t = std::clamp(((p.x - s.x0) * dx + (p.y - s.y0) * dy) / len2, 0.0, 1.0);
    return std::hypot(p.x - (s.x0 + t * dx), p.y - (s.y0 + t * dy));
}

double boxDistance(Point p, double x, double y, double w, double h, double r) {
    // Measures against the box shrunk by r on each side, then subtracts r to round the corners.
    // For the 6 x 6 box at (9, 9) with r = 1.2, the centre gives -1.8 - 1.2 = -3 and the edge
    // point (15, 12) gives 1.2 - 1.2 = 0.
    const double qx = std::abs(p.x - (x + w / 2)) - (w / 2 - r);
    const double qy = std::abs(p.y - (y + h / 2)) - (h / 2 - r);
    return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - r;
}

double iconFill::distance(Point p) const {
    if (circle) return std::hypot(p.x - x, p.y - y) - w;
    return boxDistance(p, x, y, w, h, r);
}

Image Render(std::string_view name, int size, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    Image img;
    if (size <= 0) return img;
    img.width = img.height = size;
    img.pixels.assign(static_cast<std::size_t>(size) * size * 4, 0);
    iconShape shape;
    if (!shapeOf(name, shape)) return img;
    const double e = size / 24.0;
    // Half the stroke width in pixels: 0.8 design units, but at least 0.55 pixels so that small
    // icons do not fade. At size 16 the scaled value would be 0.53, so the minimum applies.
    const double hw = std::max(0.8 * e, 0.55);
    for (int i = 0; i < size; ++i) {
        for (int j = 0; j < size; ++j) {
            const Point p{(j + 0.5) / e, (i + 0.5) / e};
            double c = 0;
            if (!shape.segments.empty()) {
                double best = std::numeric_limits<double>::infinity();
                for (const Segment& s : shape.segments) best = std::min(best, segDistance(p, s));
                // Coverage falls from 1 to 0 over one pixel centred on the stroke's edge. At size
                // 24 it is full up to 0.3 pixels from the centre line and gone at 1.3.
                c = clamp01(hw + 0.5 - e * best);
            }
            // Taking the maximum instead of a sum keeps overlapping strokes and fills from
            // darkening each other's soft edges.
            for (const iconFill& f : shape.fills) c = std::max(c, clamp01(0.5 - e * f.distance(p)));
            if (c > 0) {
                std::uint8_t* px = img.at(j, i);
                px[0] = r;
                px[1] = g;
                px[2] = b;
                // Only alpha carries the coverage; the colour stays unscaled because the image is
                // not premultiplied.
                px[3] = static_cast<std::uint8_t>(std::lround(c * a));
            }
        }
    }
    return img;
}

Image Tile(int size, std::uint8_t sr, std::uint8_t sg, std::uint8_t sb, std::uint8_t,
           std::uint8_t gr, std::uint8_t gg, std::uint8_t gb, std::uint8_t ga) {
    Image img;
    if (size <= 0) return img;
    img.width = img.height = size;
    img.pixels.assign(static_cast<std::size_t>(size) * size * 4, 0);
    // The glyph takes 72 % of the tile and is centred: size 32 gives a glyph of 23 pixels at
    // offset 4.
    const int gsize = static_cast<int>(std::lround(0.72 * size));
    const Image glyph = Render("route", gsize, gr, gg, gb, ga);
    const int o = (size - gsize) / 2;
    const double s = size;
    for (int i = 0; i < size; ++i) {
        for (int j = 0; j < size; ++j) {
            const double c = clamp01(0.5 - boxDistance({j + 0.5, i + 0.5}, 0.03 * s, 0.03 * s, 0.94 * s, 0.94 * s, 0.25 * s));
            if (c == 0) continue;
            double ch[3] = {double(sr), double(sg), double(sb)};
            const int gx = j - o, gy = i - o;
            if (gx >= 0 && gy >= 0 && gx < glyph.width && gy < glyph.height) {
                const std::uint8_t* gp = glyph.at(gx, gy);
                const double al = gp[3] / 255.0;
                // Blends the glyph over the square as if the square were opaque, so a transparent
                // glyph pixel leaves the square's colour unchanged.
                for (int k = 0; k < 3; ++k) ch[k] = gp[k] * al + ch[k] * (1 - al);
            }
            std::uint8_t* px = img.at(j, i);
            for (int k = 0; k < 3; ++k) px[k] = static_cast<std::uint8_t>(ch[k]);
            // The tile's alpha comes from the square's coverage alone, which softens just its
            // outer edge.
            px[3] = static_cast<std::uint8_t>(std::lround(255 * c));
        }
    }
    return img;
}

}  // namespace vantor::studioicon
