#include "lumora/module/telemetry/TelemetryClient.h"
