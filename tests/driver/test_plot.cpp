// Component plots: valid PNG and SVG files, and the curve of a known straight-line component
// drawn where the plotting window puts it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "plot.h"
#include "qvmissing.h"
#include "svg_curve.h"

namespace test_plot {

namespace {

using namespace qvdrive;
namespace fs = std::filesystem;

std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() /
               ("qvdrive_plot_" + std::to_string(::getpid()) + "_" + std::to_string(++count));
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    static inline int count = 0;
};

// PNG: the signature, an IHDR chunk first with the page size, an IEND chunk last.
void expectPng(const fs::path &p) {
    const std::string b = slurp(p);
    ASSERT_GT(b.size(), 33u) << p;
    EXPECT_EQ(b.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(b.substr(12, 4), "IHDR");
    auto be32 = [&](size_t at) {
        return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
               (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
    };
    EXPECT_EQ(be32(16), uint32_t(kPageWidth));
    EXPECT_EQ(be32(20), uint32_t(kPageHeight));
    EXPECT_EQ(b.substr(b.size() - 8, 4), "IEND");
}

ComponentCurve line(int n) {
    ComponentCurve c;
    c.term = 1;
    c.covariate = "x";
    for (int i = 0; i < n; ++i) {
        const double x = -1.0 + 3.0 * i / (n - 1);
        c.x.push_back(x);
        c.fit.push_back(0.5 * x - 0.25);
        c.lower.push_back(0.5 * x - 0.75);
        c.upper.push_back(0.5 * x + 0.25);
        c.rug.push_back(x);
    }
    return c;
}

} // namespace

TEST(Plot, CompPlotDataColumnsBecomeCurvesAndSurfaces) {
    // Term 1 in one covariate (10 grid rows), term 3 in two (a 3 x 2 grid), rows of the
    // shorter part padded with missing values; term 2 has no basis and no columns.
    Table t;
    t.name = "CompPlotData";
    for (const char *n : {"s1x1", "p_s1x1", "lcb_s1x1", "ucb_s1x1", "s3x1", "s3x2", "p_s3x1x2"})
        t.columns.push_back({n, "", ColumnType::Number});
    const double m = qvMissing();
    for (int i = 0; i < 10; ++i) {
        std::vector<Cell> row;
        for (double v : {double(i), 2.0 * i, 2.0 * i - 1, 2.0 * i + 1}) row.emplace_back(v);
        if (i < 6) {
            for (double v : {double(i % 3), double(i / 3), double(i)}) row.emplace_back(v);
        } else {
            for (int k = 0; k < 3; ++k) row.emplace_back(m);
        }
        t.rows.push_back(row);
    }
    const Components c = componentsFromTable(t);
    ASSERT_EQ(c.curves.size(), 1u);
    ASSERT_EQ(c.surfaces.size(), 1u);
    EXPECT_EQ(c.curves[0].term, 1);
    EXPECT_EQ(c.curves[0].x.size(), 10u);
    EXPECT_EQ(c.curves[0].fit[9], 18.0);
    EXPECT_EQ(c.curves[0].lower[9], 17.0);
    EXPECT_EQ(c.surfaces[0].term, 3);
    EXPECT_EQ(c.surfaces[0].x1.size(), 6u); // padding rows dropped
    EXPECT_EQ(c.surfaces[0].fit[5], 5.0);
}

TEST(Plot, CurveFilesAreValidPngAndSvg) {
    TempDir d;
    std::string err;
    ASSERT_TRUE(plotCurve(line(41), (d.path / "s1_x").string(), &err)) << err;
    expectPng(d.path / "s1_x.png");
    const std::string svg = slurp(d.path / "s1_x.svg");
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
    // No temporary file is left beside them.
    int files = 0;
    for (const auto &e : fs::directory_iterator(d.path)) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 2);
}

TEST(Plot, SurfaceFilesAreValidPngAndSvg) {
    ComponentSurface s;
    s.term = 2;
    s.covariate1 = "a";
    s.covariate2 = "b";
    for (int i = 0; i < 12; ++i)
        for (int j = 0; j < 9; ++j) {
            s.x1.push_back(i / 11.0);
            s.x2.push_back(j / 8.0);
            s.fit.push_back(std::sin(3 * i / 11.0) * std::cos(2 * j / 8.0));
        }
    s.px = {0.1, 0.5, 0.9};
    s.py = {0.2, 0.4, 0.6};
    TempDir d;
    std::string err;
    ASSERT_TRUE(plotSurface(s, (d.path / "s2").string(), &err)) << err;
    expectPng(d.path / "s2.png");
    const std::string svg = slurp(d.path / "s2.svg");
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
}

TEST(Plot, TooFewPointsIsAnErrorNotAFile) {
    TempDir d;
    std::string err;
    EXPECT_FALSE(plotCurve(line(1), (d.path / "s1").string(), &err));
    EXPECT_NE(err.find("fewer than two"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(d.path));
}

// The curve of the component 0.5 x - 0.25 over [-1, 2]: every vertex of the drawn path lies
// on that line once the page coordinates are mapped back through the viewport and the
// window, and the path runs from x = -1 to x = 2.
TEST(Plot, StraightLineComponentIsDrawnWhereItBelongs) {
    const ComponentCurve c = line(41);
    TempDir d;
    std::string err;
    ASSERT_TRUE(plotCurve(c, (d.path / "s1").string(), &err)) << err;
    const PlotBox b = curveBox(c);
    // The band's extremes widened by 4%.
    EXPECT_NEAR(b.ymin, -1.25 - 0.1, 1e-12);
    EXPECT_NEAR(b.ymax, 1.25 + 0.1, 1e-12);
    const auto pts = svgCurveVertices(slurp(d.path / "s1.svg"), b);
    ASSERT_GE(pts.size(), 10u);
    // A page unit is 3/664 of the x range and 2.7/468 of the y range; PLplot rounds to its
    // internal grid, well inside one unit.
    for (const auto &[x, y] : pts) EXPECT_NEAR(y, 0.5 * x - 0.25, 2.7 / 468) << "x " << x;
    EXPECT_NEAR(pts.front().first, -1.0, 3.0 / 664);
    EXPECT_NEAR(pts.back().first, 2.0, 3.0 / 664);
}

} // namespace test_plot
