// Constants shared by the Tweedie series, deviance and derivative code.
#ifndef QVADD_TW_INTERNAL_H
#define QVADD_TW_INTERNAL_H

namespace qvtw {

// |p - 1| or |p - 2| below this: the series and deviance take their limiting forms.
inline constexpr double kSeriesBand = 1.0536712127723511e-07;
// Largest series index that the asymptotic start and the term counts hold exactly.
inline constexpr double kAsymptoticIndex = 1073741823.0;

} // namespace qvtw

#endif
