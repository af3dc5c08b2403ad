// Tweedie family callbacks (placeholder until built).
#include "qvadd_family.h"
#include "qvmissing.h"

namespace {
double missing() { return qvMissing(); }
}

double famTweedieNegLogLik(QVADDObs *) { return missing(); }
double famTweedieNegLogLikD1(QVADDObs *) { return missing(); }
double famTweedieNegLogLikDScale(QVADDObs *) { return missing(); }
double famTweedieNegLogLikDPower(QVADDObs *) { return missing(); }
double famTweedieSaddleNegLogLik(QVADDObs *) { return missing(); }
double famTweedieSaddleD1(QVADDObs *) { return missing(); }
double famTweedieSaddleDScale(QVADDObs *) { return missing(); }
double famTweedieSaddleDPower(QVADDObs *) { return missing(); }
double famTweediePearson(QVADDObs *) { return missing(); }
void famTweedieLogLikConst(double *, const QVADDRowRecord *) {}
double famTweedieVariance(double, double) { return missing(); }
double famTweedieVarianceScaled(double, double, const double *, const double *, double, double) { return missing(); }
