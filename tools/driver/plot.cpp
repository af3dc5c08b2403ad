#include "plot.h"

#include <plplot.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <unistd.h>

#include "qvmissing.h"

namespace qvdrive {

namespace {

bool usable(double v) { return !qvIsMissing(v) && std::isfinite(v); }

bool hasDevice(const char *name) {
    // The caller supplies the arrays; n gives their size and comes back as the count.
    const char *menuArr[256] = {}, *devArr[256] = {};
    const char **menus = menuArr, **devs = devArr;
    int n = 256;
    plgDevs(&menus, &devs, &n);
    for (int i = 0; i < n; ++i)
        if (devs[i] && std::string(devs[i]) == name) return true;
    return false;
}

// One PLplot stream writing to `path` on `device`; draw() makes the picture.
template <class Draw>
bool render(const char *device, const std::string &path, std::string *error, Draw draw) {
    namespace fs = std::filesystem;
    const fs::path target(path);
    const fs::path tmp = target.parent_path() / ("." + target.filename().string() + ".part" +
                                                 std::to_string(static_cast<long>(getpid())));
    PLINT stream = 0;
    plmkstrm(&stream);
    if (stream < 0) {
        *error = "no free PLplot stream";
        return false;
    }
    plsdev(device);
    plsfnam(tmp.c_str());
    plspage(0.0, 0.0, kPageWidth, kPageHeight, 0, 0);
    plscolbg(255, 255, 255);
    plinit();
    pladv(0);
    draw();
    plend1();
    std::error_code ec;
    if (!fs::exists(tmp, ec) || fs::file_size(tmp, ec) == 0) {
        *error = path + ": the plot could not be written";
        fs::remove(tmp, ec);
        return false;
    }
    fs::rename(tmp, target, ec);
    if (ec) {
        *error = path + ": cannot rename into place: " + ec.message();
        fs::remove(tmp, ec);
        return false;
    }
    return true;
}

void frame(const PlotBox &b, const std::string &xt, const std::string &yt,
           const std::string &title) {
    plvpor(kViewport[0], kViewport[1], kViewport[2], kViewport[3]);
    plwind(b.xmin, b.xmax, b.ymin, b.ymax);
    plcol0(15); // black on the white background set below
    plbox("bcnst", 0.0, 0, "bcnstv", 0.0, 0);
    pllab(xt.c_str(), yt.c_str(), title.c_str());
}

// Colour map 0: 0 white background, 15 black, 1 band grey-blue, 2 curve blue, 3 rug/points.
void colours() {
    plscmap0n(16);
    plscol0a(0, 255, 255, 255, 1.0);
    plscol0a(15, 0, 0, 0, 1.0);
    plscol0a(1, 173, 198, 230, 1.0);
    plscol0a(2, 20, 60, 160, 1.0);
    plscol0a(3, 90, 90, 90, 1.0);
}

void drawCurve(const ComponentCurve &c) {
    colours();
    const PlotBox b = curveBox(c);
    frame(b, c.covariate, "s(" + c.covariate + ")",
          "Component " + std::to_string(c.term) + ": s(" + c.covariate + ")");
    const size_t n = c.x.size();
    // Band: the polygon along the upper limits and back along the lower ones.
    std::vector<PLFLT> bx, by;
    for (size_t i = 0; i < n; ++i)
        if (usable(c.upper[i]) && usable(c.lower[i])) {
            bx.push_back(c.x[i]);
            by.push_back(c.upper[i]);
        }
    for (size_t i = n; i-- > 0;)
        if (usable(c.upper[i]) && usable(c.lower[i])) {
            bx.push_back(c.x[i]);
            by.push_back(c.lower[i]);
        }
    if (bx.size() >= 6) {
        plcol0(1);
        plfill(static_cast<PLINT>(bx.size()), bx.data(), by.data());
    }
    // Rug: short ticks at the bottom of the window.
    plcol0(3);
    plwidth(0.5);
    const double tick = (b.ymax - b.ymin) * 0.025;
    for (double v : c.rug) {
        if (!usable(v) || v < b.xmin || v > b.xmax) continue;
        PLFLT rx[2] = {v, v}, ry[2] = {b.ymin, b.ymin + tick};
        plline(2, rx, ry);
    }
    // The curve last, over the band.
    std::vector<PLFLT> lx, ly;
    for (size_t i = 0; i < n; ++i)
        if (usable(c.fit[i])) {
            lx.push_back(c.x[i]);
            ly.push_back(c.fit[i]);
        }
    plcol0(2);
    plwidth(2.0);
    if (lx.size() >= 2) plline(static_cast<PLINT>(lx.size()), lx.data(), ly.data());
    plwidth(1.0);
}

void drawSurface(const ComponentSurface &s) {
    colours();
    std::set<double> xs, ys;
    for (size_t i = 0; i < s.x1.size(); ++i) {
        xs.insert(s.x1[i]);
        ys.insert(s.x2[i]);
    }
    const std::vector<double> gx(xs.begin(), xs.end()), gy(ys.begin(), ys.end());
    const PLINT nx = static_cast<PLINT>(gx.size()), ny = static_cast<PLINT>(gy.size());
    PlotBox b{gx.front(), gx.back(), gy.front(), gy.back()};
    if (b.xmax == b.xmin) b.xmin -= 1, b.xmax += 1;
    if (b.ymax == b.ymin) b.ymin -= 1, b.ymax += 1;
    // The grid as a matrix; cells without a value take the lowest level below.
    std::vector<std::vector<PLFLT>> z(static_cast<size_t>(nx), std::vector<PLFLT>(ny, NAN));
    double zmin = INFINITY, zmax = -INFINITY;
    for (size_t i = 0; i < s.x1.size(); ++i) {
        const size_t a =
            static_cast<size_t>(std::lower_bound(gx.begin(), gx.end(), s.x1[i]) - gx.begin());
        const size_t c =
            static_cast<size_t>(std::lower_bound(gy.begin(), gy.end(), s.x2[i]) - gy.begin());
        z[a][c] = s.fit[i];
        zmin = std::min(zmin, s.fit[i]);
        zmax = std::max(zmax, s.fit[i]);
    }
    if (!(zmax > zmin)) zmin -= 1, zmax += 1;
    std::vector<PLFLT *> rows(static_cast<size_t>(nx));
    for (PLINT i = 0; i < nx; ++i) rows[static_cast<size_t>(i)] = z[static_cast<size_t>(i)].data();
    const PLINT nlev = 12;
    std::vector<PLFLT> shades(nlev + 1), contours(nlev - 1);
    for (PLINT k = 0; k <= nlev; ++k)
        shades[static_cast<size_t>(k)] = zmin + (zmax - zmin) * k / nlev;
    for (PLINT k = 1; k < nlev; ++k)
        contours[static_cast<size_t>(k - 1)] = shades[static_cast<size_t>(k)];
    // Colour map 1: blue through white to red.
    PLFLT pos[3] = {0.0, 0.5, 1.0}, r[3] = {0.15, 1.0, 0.75}, g[3] = {0.3, 1.0, 0.1},
          bl[3] = {0.7, 1.0, 0.1};
    plscmap1l(1, 3, pos, r, g, bl, nullptr);
    plvpor(kViewport[0], kViewport[1] - 0.08, kViewport[2], kViewport[3]);
    plwind(b.xmin, b.xmax, b.ymin, b.ymax);
    if (nx >= 2 && ny >= 2) {
        PLcGrid grid;
        std::vector<PLFLT> cx(gx.begin(), gx.end()), cy(gy.begin(), gy.end());
        grid.xg = cx.data();
        grid.yg = cy.data();
        grid.zg = nullptr;
        grid.nx = nx;
        grid.ny = ny;
        for (auto &col : z)
            for (PLFLT &v : col)
                if (!std::isfinite(v)) v = zmin;
        plshades(rows.data(), nx, ny, nullptr, b.xmin, b.xmax, b.ymin, b.ymax, shades.data(),
                 nlev + 1, 0.0, 0, 0.0, plfill, 0, pltr1, &grid);
        plcol0(15);
        plwidth(0.8);
        plcont(rows.data(), nx, ny, 1, nx, 1, ny, contours.data(), nlev - 1, pltr1, &grid);
        plwidth(1.0);
    }
    plcol0(15);
    plbox("bcnst", 0.0, 0, "bcnstv", 0.0, 0);
    pllab(
        s.covariate1.c_str(), s.covariate2.c_str(),
        ("Component " + std::to_string(s.term) + ": s(" + s.covariate1 + ", " + s.covariate2 + ")")
            .c_str());
    plcol0(3);
    std::vector<PLFLT> px, py;
    for (size_t i = 0; i < s.px.size(); ++i)
        if (usable(s.px[i]) && usable(s.py[i])) {
            px.push_back(s.px[i]);
            py.push_back(s.py[i]);
        }
    if (!px.empty()) plpoin(static_cast<PLINT>(px.size()), px.data(), py.data(), 1);
    // The key of the shades: a bar right of the map with the component's values.
    if (nx >= 2 && ny >= 2) {
        PLFLT width = 0, height = 0;
        const PLINT labelOpts[1] = {PL_COLORBAR_LABEL_BOTTOM};
        const char *labels[1] = {""};
        const char *axisOpts[1] = {"bcvtm"};
        const PLFLT ticks[1] = {0.0};
        const PLINT subTicks[1] = {0};
        const PLINT counts[1] = {nlev + 1};
        const PLFLT *values[1] = {shades.data()};
        plcol0(15);
        plschr(0.0, 0.8);
        plcolorbar(&width, &height, PL_COLORBAR_SHADE | PL_COLORBAR_SHADE_LABEL, 0, 0.02, 0.0, 0.03,
                   1.0, 0, 15, 0, 0.0, 0.0, 15, 0.8, 1, labelOpts, labels, 1, axisOpts, ticks,
                   subTicks, counts, values);
        plschr(0.0, 1.0);
    }
}

} // namespace

Components componentsFromTable(const Table &comp) {
    Components out;
    for (int term = 1; term < 10000; ++term) {
        const std::string t = "s" + std::to_string(term);
        const int x = comp.column(t + "x1");
        if (x < 0) {
            // Terms are numbered among all terms; stop once no later term has columns.
            bool later = false;
            for (const auto &c : comp.columns)
                if (c.name.rfind("s", 0) == 0 || c.name.rfind("p_s", 0) == 0) later = true;
            if (!later || term > static_cast<int>(comp.columns.size())) break;
            continue;
        }
        const int p1 = comp.column("p_" + t + "x1"), lo = comp.column("lcb_" + t + "x1"),
                  hi = comp.column("ucb_" + t + "x1");
        const int x2 = comp.column(t + "x2"), p2 = comp.column("p_" + t + "x1x2");
        if (p1 >= 0) {
            ComponentCurve c;
            c.term = term;
            for (size_t r = 0; r < comp.rows.size(); ++r) {
                const double xv = comp.number(r, x);
                if (!usable(xv)) continue;
                c.x.push_back(xv);
                c.fit.push_back(comp.number(r, p1));
                c.lower.push_back(comp.number(r, lo));
                c.upper.push_back(comp.number(r, hi));
            }
            out.curves.push_back(std::move(c));
        } else if (x2 >= 0 && p2 >= 0) {
            ComponentSurface s;
            s.term = term;
            for (size_t r = 0; r < comp.rows.size(); ++r) {
                const double a = comp.number(r, x), b = comp.number(r, x2), v = comp.number(r, p2);
                if (!usable(a) || !usable(b) || !usable(v)) continue;
                s.x1.push_back(a);
                s.x2.push_back(b);
                s.fit.push_back(v);
            }
            out.surfaces.push_back(std::move(s));
        }
    }
    return out;
}

PlotBox curveBox(const ComponentCurve &c) {
    PlotBox b{INFINITY, -INFINITY, INFINITY, -INFINITY};
    for (size_t i = 0; i < c.x.size(); ++i) {
        b.xmin = std::min(b.xmin, c.x[i]);
        b.xmax = std::max(b.xmax, c.x[i]);
        for (double v : {c.fit[i], c.lower[i], c.upper[i]})
            if (usable(v)) {
                b.ymin = std::min(b.ymin, v);
                b.ymax = std::max(b.ymax, v);
            }
    }
    if (!(b.xmax >= b.xmin)) b.xmin = 0, b.xmax = 1;
    if (!(b.ymax >= b.ymin)) b.ymin = 0, b.ymax = 1;
    if (b.xmax == b.xmin) b.xmin -= 1, b.xmax += 1;
    if (b.ymax == b.ymin) b.ymin -= 1, b.ymax += 1;
    const double dy = 0.04 * (b.ymax - b.ymin);
    b.ymin -= dy;
    b.ymax += dy;
    return b;
}

bool plotDevicesAvailable(std::string *missing) {
    for (const char *d : {"pngcairo", "svgcairo"})
        if (!hasDevice(d)) {
            *missing = d;
            return false;
        }
    return true;
}

bool plotCurve(const ComponentCurve &c, const std::string &stem, std::string *error) {
    std::string dev;
    if (!plotDevicesAvailable(&dev)) {
        *error = "PLplot has no " + dev + " device (install plplot-driver-cairo)";
        return false;
    }
    if (c.x.size() < 2) {
        *error = "component " + std::to_string(c.term) + " has fewer than two plot points";
        return false;
    }
    return render("pngcairo", stem + ".png", error, [&] { drawCurve(c); }) &&
           render("svgcairo", stem + ".svg", error, [&] { drawCurve(c); });
}

bool plotSurface(const ComponentSurface &s, const std::string &stem, std::string *error) {
    std::string dev;
    if (!plotDevicesAvailable(&dev)) {
        *error = "PLplot has no " + dev + " device (install plplot-driver-cairo)";
        return false;
    }
    if (s.x1.size() < 4) {
        *error = "component " + std::to_string(s.term) + " has fewer than four grid points";
        return false;
    }
    return render("pngcairo", stem + ".png", error, [&] { drawSurface(s); }) &&
           render("svgcairo", stem + ".svg", error, [&] { drawSurface(s); });
}

} // namespace qvdrive
