#!/usr/bin/python3
"""Reference Tweedie densities for the Fourier inversion (p > 2), by two independent routes.

Remake:  /usr/bin/python3 tools/oracles/tweedie_mp_inversion.py   (from the repository root)
Writes:  tests/data/tweedie_inversion_std.txt    p xi logf  (log f(1; 1, xi))
         tests/data/tweedie_inversion_model.txt  p xi logf  (points inside (0, 0.07/(p - 2)])
         tests/data/tweedie_inversion_entry.txt  y mu phi p logf  (log f(y; mu, phi, p))
Made with mpmath 1.2.1 (/usr/bin/python3); values printed to 17 significant digits. Runs on
all cores (multiprocessing), about 9 minutes on 8.

Route Q (quadrature of the characteristic function): with the cumulant function of the
Tweedie distribution of mean mu, dispersion phi and power p,
    K(s) = mu^(2-p)/(phi (2-p)) ((1 + (1-p) phi mu^(p-1) s)^alpha - 1),  alpha = (2-p)/(1-p),
the density is f(y) = (1/pi) int_0^inf Re exp(K(it) - i t y) dt. The complex power is
mpmath's principal branch. The integrand's envelope exp(Re K(it)) falls monotonically; the
range is cut where it is below 1e-50 of its start and split into pieces of at most a quarter
of an oscillation, each integrated by mpmath's Gauss-Legendre rule at 40 digits.
Route V (the V series), as tools/oracles/tweedie_mp_series.py: summed at D and D + 40
digits, D = 40 + the digits that the alternating terms cancel (2/(xi (p - 1)(p - 2)) / ln 10);
the value is kept only when both agree to 1e-30. Route V is used where D stays below 2000,
route Q where the series would cancel more (small xi) and to cross-check.
Where both routes apply the script asserts that they agree to 1e-20 relative. At p = 3 the
closed form f(1; 1, xi) = (2 pi xi)^(-1/2) is used (and checked against route Q).
The entry table is made by route Q on the y-density itself (no standardisation).
"""
import mpmath as mp


def quad_density(y, mu, phi, p, dps=40):
    mp.mp.dps = dps
    y, mu, phi, p = mp.mpf(y), mp.mpf(mu), mp.mpf(phi), mp.mpf(p)
    a = (2 - p) / (1 - p)
    c = mu ** (2 - p) / (phi * (2 - p))
    q = (1 - p) * phi * mu ** (p - 1)

    def G(t):
        return c * (mp.power(1 + q * 1j * t, a) - 1) - 1j * t * y

    def f(t):
        return mp.re(mp.exp(G(t)))

    # cut: envelope exp(Re G) below 1e-50
    T = mp.mpf(1) / mp.sqrt(abs(c * q * q))  # one standard deviation of the normal limit
    while mp.re(G(T)) > -116:
        T *= 2
    # pieces: a quarter of an oscillation at most (the phase is monotone), and at most a
    # tenth of a standard deviation of the normal limit
    turns = abs(mp.im(G(T))) / (2 * mp.pi)
    sd = mp.mpf(1) / mp.sqrt(abs(c * q * q))
    n = int(max(4 * turns, 10 * T / sd, 64)) + 1
    pts = [T * i / n for i in range(n + 1)]
    s = mp.quad(f, pts, method="gauss-legendre")
    return mp.log(s / mp.pi)


def v_series(p, xi, dps):
    mp.mp.dps = dps
    p, xi = mp.mpf(p), mp.mpf(xi)
    a = (2 - p) / (1 - p)
    base = (a - 1) * mp.log(xi) + a * mp.log(p - 1) - mp.log(p - 2)
    total = mp.mpf(0)
    k = 1
    k0 = int(1 / (xi * (p - 2))) + 1
    while True:
        le = mp.loggamma(1 + a * k) - mp.loggamma(1 + k) + k * base
        total += mp.exp(le) * (-1) ** k * mp.sin(-k * mp.pi * a)
        if k > k0 + 5 and le < mp.log(abs(total)) - 2.4 * dps:
            break
        k += 1
    return mp.log(total) + 1 / ((1 - p) * (2 - p) * xi) - mp.log(mp.pi)


def v_digits(p, xi):
    # The largest V terms are about exp(1/(xi (p - 1)(p - 2))) and their sum about the inverse
    # of that: carry the digits that cancel on top of the 40 wanted.
    return 40 + int(2 / (xi * (p - 1) * (p - 2)) / 2.3)


def v_checked(p, xi):
    d = v_digits(p, xi)
    v1 = v_series(p, xi, d)
    v2 = v_series(p, xi, d + 40)
    mp.mp.dps = d + 40
    if abs(v1 - v2) > mp.mpf(10) ** -30 * (1 + abs(v2)):
        return None
    return v2


def std_logf(p, xi, route):
    if p == 3.0:
        mp.mp.dps = 40
        ref = -mp.log(2 * mp.pi * mp.mpf(xi)) / 2
        qv = quad_density(1, 1, xi, p)
        assert abs(qv - ref) < mp.mpf(10) ** -20 * (1 + abs(ref)), (p, xi, qv, ref)
        return ref
    vals = []
    if "V" in route:
        v = v_checked(p, xi)
        assert v is not None, (p, xi)
        vals.append(v)
    if "Q" in route:
        vals.append(quad_density(1, 1, xi, p))
    if len(vals) == 2:
        mp.mp.dps = 40
        assert abs(vals[0] - vals[1]) < mp.mpf(10) ** -20 * (1 + abs(vals[1])), (p, xi, vals)
    return vals[0]


def write(path, header, rows):
    with open(path, "w") as out:
        out.write(header)
        out.write("# made by tools/oracles/tweedie_mp_inversion.py (mpmath %s)\n" % mp.__version__)
        for r in rows:
            out.write(" ".join(repr(v) for v in r[:-1]) + " " + mp.nstr(r[-1], 17) + "\n")


def std_row(case):
    p, xi, route = case
    return (p, xi, std_logf(p, xi, route))


def entry_row(case):
    y, mu, xi, p = case
    phi = float(xi / y ** (p - 2))
    v = quad_density(y, mu, phi, p)
    assert mp.im(v) == 0 and v > -30, (case, v)  # a density the quadrature resolves
    return (y, mu, phi, p, v)


def model_route(p, xi):
    return "V" if p != 3.0 and v_digits(p, xi) < 2000 else "Q"


if __name__ == "__main__":
    import multiprocessing
    pool = multiprocessing.Pool()
    # One inversion at (p, xi), route(s) used.
    std_cases = [
        (2.5, 0.5, "V"), (3.5, 0.6, "V"), (12.0, 0.005, "VQ"), (2.2, 0.3, "V"), (2.05, 1.0, "V"),
        (2.001, 20.0, "V"), (3.0, 0.07, ""), (3.0, 1e-7, ""), (4.5, 0.8, "V"), (5.0, 0.01, "VQ"),
        (8.0, 0.005, "VQ"), (20.0, 0.001, "Q"), (2.5, 1e-4, "Q"), (12.0, 1e-7, "Q"), (6.0, 0.035, "VQ"),
    ]
    # Points of the model domain (0, 0.07/(p - 2)] at several powers.
    model_cases = []
    for p in [2.01, 2.2, 2.5, 3.0, 3.5, 5.0, 12.0, 20.0]:
        x3 = 0.07 / (p - 2)
        for frac in [1e-5, 0.01, 0.1, 0.3, 0.77, 1.0]:
            xi = float(frac * x3)
            model_cases.append((p, xi, model_route(p, xi)))
    # Whole densities that the method rule sends to the inversion (xi <= 0.14/(p - 2)).
    entry_cases = [(1.2, 1.5, 0.005, 12.0), (0.8, 0.7, 0.01, 12.0), (2.0, 1.8, 0.02, 4.0),
                   (1.0, 1.0, 0.015, 6.0), (0.5, 0.6, 0.02, 3.0), (3.0, 2.9, 0.004, 15.0)]
    std_async = pool.map_async(std_row, std_cases, chunksize=1)
    model_async = pool.map_async(std_row, model_cases, chunksize=1)
    entry_async = pool.map_async(entry_row, entry_cases, chunksize=1)
    write("tests/data/tweedie_inversion_std.txt", "# p xi log f(1; 1, xi)\n", std_async.get())
    write("tests/data/tweedie_inversion_model.txt", "# p xi log f(1; 1, xi)\n", model_async.get())
    write("tests/data/tweedie_inversion_entry.txt", "# y mu phi p log f(y; mu, phi, p)\n", entry_async.get())
