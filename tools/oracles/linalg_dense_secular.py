#!/usr/bin/python3
"""Reference roots of the secular equation 1/rho + sum_i z_i^2 / (delta_i - lambda) = 0.

The roots are the eigenvalues of diag(delta) + rho z z', computed with mpmath at 50 significant
digits (mpmath.eigsy) from the exact double inputs written to the file.

Remake:  /usr/bin/python3 tools/oracles/linalg_dense_secular.py > tests/data/linalg_dense_secular.txt
Made with: Python 3.11.2, mpmath 1.2.1.

File format, per case: "K rho", then a line of K poles (ascending), a line of K weights
(unit norm), a line of K roots (ascending, 25 significant digits); inputs as exact repr() doubles.
"""
import random

import mpmath as mp

mp.mp.dps = 50


def unit(v):
    s = sum(x * x for x in v) ** 0.5
    return [x / s for x in v]


def case(delta, z, rho):
    K = len(delta)
    A = mp.matrix(K, K)
    for i in range(K):
        for j in range(K):
            A[i, j] = mp.mpf(rho) * mp.mpf(z[i]) * mp.mpf(z[j])
        A[i, i] += mp.mpf(delta[i])
    ev = mp.eigsy(A, eigvals_only=True)
    roots = sorted(ev[i] for i in range(K))
    print(K, repr(rho))
    print(" ".join(repr(x) for x in delta))
    print(" ".join(repr(x) for x in z))
    print(" ".join(mp.nstr(r, 25, min_fixed=1, max_fixed=0) for r in roots))


def main():
    print("# made by tools/oracles/linalg_dense_secular.py (Python 3.11.2, mpmath %s, 50 digits)"
          % mp.__version__)
    print('# per case: "K rho", K poles, K weights, K roots (25 significant digits)')
    rng = random.Random(20261215)
    case([0.3], [1.0], 0.7)
    case([-0.5, 0.25], unit([0.9, 0.2]), 1.3)   # root 0 nearer the first pole
    case([-0.5, 0.25], unit([0.1, 0.95]), 0.4)  # root 0 nearer the second pole
    case([0.0, 1e-3], unit([0.6, 0.8]), 2.0)
    for K, rho in [(3, 1.0), (5, 0.37), (10, 1.9), (40, 1.0), (40, 1e-3), (25, 50.0)]:
        delta = sorted(rng.uniform(-1.0, 1.0) for _ in range(K))
        z = unit([rng.uniform(0.05, 1.0) * rng.choice([-1.0, 1.0]) for _ in range(K)])
        case(delta, z, rho)
    # Close poles and a tiny weight: the roots hug their poles.
    delta = [-0.8, -0.3, -0.3 + 1e-7, 0.1, 0.1 + 2e-9, 0.6, 0.9]
    z = unit([0.5, 0.3, -0.4, 1e-5, 0.2, 0.6, -0.3])
    case(delta, z, 1.0)
    # A weight of 1e-17: its root lies within about 1e-34 of the pole.
    delta = [-0.9, -0.5, -0.2, 0.0, 0.3, 0.7]
    z = unit([0.5, 0.4, 1e-17, 0.6, 0.3, 0.5])
    case(delta, z, 1.0)
    # Graded poles.
    delta = sorted([0.9 * 2.0 ** (-k) for k in range(12)])
    z = unit([1.0 / (k + 1) for k in range(12)])
    case(delta, z, 0.8)


if __name__ == "__main__":
    main()
