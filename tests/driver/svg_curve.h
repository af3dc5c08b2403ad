// The vertices of a component curve as drawn in a PLplot SVG file (the only path of stroke
// width 2), mapped back through the viewport and the plotting window to data coordinates.
// The SVG draws in y-up page units with a flip transform of the page height.
#ifndef QVDRIVE_TEST_SVG_CURVE_H
#define QVDRIVE_TEST_SVG_CURVE_H

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "plot.h"

inline std::vector<std::pair<double, double>> svgCurveVertices(const std::string &svg,
                                                               const qvdrive::PlotBox &b) {
    using namespace qvdrive;
    const std::regex curve("<path style=\"[^\"]*stroke-width:2;[^\"]*\" d=\"([^\"]*)\" "
                           "transform=\"matrix\\(1,0,0,-1,0,([0-9.]+)\\)\"");
    std::smatch m;
    std::vector<std::pair<double, double>> pts;
    if (!std::regex_search(svg, m, curve)) {
        ADD_FAILURE() << "no curve path in the SVG";
        return pts;
    }
    EXPECT_EQ(std::stod(m[2].str()), double(kPageHeight));
    std::istringstream in(m[1].str());
    std::string op;
    while (in >> op) {
        if (op != "M" && op != "L") continue;
        double px, py;
        in >> px >> py;
        const double x = b.xmin + (px / kPageWidth - kViewport[0]) / (kViewport[1] - kViewport[0]) *
                                      (b.xmax - b.xmin);
        const double y = b.ymin + (py / kPageHeight - kViewport[2]) /
                                      (kViewport[3] - kViewport[2]) * (b.ymax - b.ymin);
        pts.emplace_back(x, y);
    }
    return pts;
}

#endif
