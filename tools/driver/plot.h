// Component plots of the spline terms, drawn with PLplot's cairo drivers (PNG and SVG): a
// curve with its confidence band and a rug of the data for a term in one covariate, a heat
// map with contours and the data points for a term in two.
#ifndef QVDRIVE_PLOT_H
#define QVDRIVE_PLOT_H

#include <string>
#include <vector>

#include "table_out.h"

namespace qvdrive {

struct ComponentCurve {
    int term = 0;                             // 1-based term number as the engine counts it
    std::string covariate;                    // axis title
    std::vector<double> x, fit, lower, upper; // the grid, rows with a missing x dropped
    std::vector<double> rug;                  // data values of the covariate
};

struct ComponentSurface {
    int term = 0;
    std::string covariate1, covariate2;
    std::vector<double> x1, x2, fit; // grid points, one per row
    std::vector<double> px, py;      // data points
};

struct Components {
    std::vector<ComponentCurve> curves;
    std::vector<ComponentSurface> surfaces;
};

// The curves and surfaces of a "CompPlotData" table: columns sIx1, p_sIx1, lcb_sIx1, ucb_sIx1
// for a term I in one covariate; sIx1, sIx2, p_sIx1x2 for a term in two. Rows padded with
// missing values are dropped per term.
Components componentsFromTable(const Table &comp);

// The plotting window of a curve: x over the grid, y over the band and the curve, widened by
// 4% on each side (a flat curve gets +-1).
struct PlotBox {
    double xmin, xmax, ymin, ymax;
};
PlotBox curveBox(const ComponentCurve &c);

// Viewport of every plot, as fractions of the page (left, right, bottom, top), and the page
// size in pixels.
inline constexpr double kViewport[4] = {0.12, 0.95, 0.12, 0.90};
inline constexpr int kPageWidth = 800, kPageHeight = 600;

// Writes `stem`.png and `stem`.svg (through temporary names). False with *error when the
// cairo drivers are missing or a file cannot be written.
bool plotCurve(const ComponentCurve &c, const std::string &stem, std::string *error);
bool plotSurface(const ComponentSurface &s, const std::string &stem, std::string *error);

// Whether PLplot offers the pngcairo and svgcairo devices.
bool plotDevicesAvailable(std::string *missing);

} // namespace qvdrive

#endif
