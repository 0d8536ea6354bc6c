#pragma once

#include <string>

/**
 * Messages thrown from more than one place, defined once so that every caller and every test
 * sees the same text.
 */
namespace lumora::error_messages {

/// A learning rate that is NaN, infinite or negative.
std::string invalidLearningRate(float learning_rate);

}  // namespace lumora::error_messages
