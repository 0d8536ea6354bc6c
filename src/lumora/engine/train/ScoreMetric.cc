/*
 * Fixes the ordering shared by score metrics: higher wins, zero is worst.
 */
#include "lumora/engine/train/ScoreMetric.h"

namespace lumora::tarn {

double ScoreMetric::worst() const { return 0.0; }

bool ScoreMetric::betterThan(double a, double b) const { return a >= b; }

}  // namespace lumora::tarn
