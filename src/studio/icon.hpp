// The console's icons: line segments and filled shapes on a 24 x 24 design grid,
// rasterised on demand with distance-field anti-aliasing at any size and colour.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vantor::studioicon {

// RGBA, 8 bits per channel, non-premultiplied alpha, rows top to bottom.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4

    bool empty() const { return width <= 0 || height <= 0; }
    const std::uint8_t* at(int x, int y) const { return &pixels[(static_cast<std::size_t>(y) * width + x) * 4]; }
    std::uint8_t* at(int x, int y) { return &pixels[(static_cast<std::size_t>(y) * width + x) * 4]; }
};

struct Point {
    double x = 0;
    double y = 0;
};

struct Segment {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// A filled circle (centre x, y, radius w) or rounded box (top-left x, y, size w x h, radius r).
struct iconFill {
    bool circle = false;
    double x = 0, y = 0, w = 0, h = 0, r = 0;

    // Signed distance in design units, negative inside.
    double distance(Point p) const;
};

struct iconShape {
    std::vector<Segment> segments;
    std::vector<iconFill> fills;

    void line(double x0, double y0, double x1, double y1);
    void poly(std::initializer_list<Point> points);
    // Angles in degrees; growing angles turn clockwise on screen (y points down).
    void arc(double cx, double cy, double r, double a0, double a1);
    void circle(double cx, double cy, double r) { arc(cx, cy, r, 0, 360); }
    void ellipse(double cx, double cy, double rx, double ry);
    void rrect(double x, double y, double w, double h, double r);
    void head(double x, double y, double angle, double length);
    void fillCircle(double cx, double cy, double r);
    void fillBox(double x, double y, double w, double h, double r);
};

// The shape of a named icon; false for a name outside the table.
bool shapeOf(std::string_view name, iconShape& out);

double segDistance(Point p, const Segment& s);
// Rounded-box distance (negative inside), shared by fills and the tile.
double boxDistance(Point p, double x, double y, double w, double h, double r);
double clamp01(double v);

// An unknown name gives a fully transparent image; a size <= 0 an empty one.
Image Render(std::string_view name, int size, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);
// The application tile: a rounded square bearing the "route" glyph. The square's alpha is unused.
Image Tile(int size, std::uint8_t sr, std::uint8_t sg, std::uint8_t sb, std::uint8_t sa,
           std::uint8_t gr, std::uint8_t gg, std::uint8_t gb, std::uint8_t ga);

// All icon names, in table order.
const std::vector<std::string_view>& Names();

}  // namespace vantor::studioicon
