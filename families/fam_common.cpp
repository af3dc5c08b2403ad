// Callbacks that serve several families: pass-through, zero, unit constants and the
// range checks.
#include "families/fam_internal.h"

double famPassThrough(double x) { return x; }
double famPassThrough(double mu, double) { return mu; }
double famPassThrough(double y, double, const double *, double) { return y; }
void famPassThrough(double *, const QVADDRowRecord *) {}

double famZero(QVADDObs *) { return 0.0; }
double famMissingTerm(QVADDObs *) { return qvfam::kMissing; }
double famZero(double) { return 0.0; }
double famZero(double, double) { return 0.0; }

double famNormalVariance(double, double) { return 1.0; }
double famPoissonVarianceD1(double, double) { return 1.0; }
double famLinkIdentityInvD1(double) { return 1.0; }

// Ordered comparisons reject NaNs, and with them every missing value.
int famCheckAny(double) { return 1; }
int famCheckOpenUnit(double x) { return x > 0.0 && x < 1.0; }
int famCheckClosedUnit(double x) { return x >= 0.0 && x <= 1.0; }
int famCheckNonNegative(double x) { return x >= 0.0; }
int famCheckPositive(double x) { return x > 0.0; }
