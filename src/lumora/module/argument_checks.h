#pragma once

namespace lumora {

/**
 * Refuses a learning rate that would turn every parameter it touches into NaN or walk it uphill:
 * throws std::invalid_argument (`error_messages::invalidLearningRate`) when `learning_rate` is
 * NaN, infinite or negative. Zero is accepted (a step that changes nothing). Entry points that
 * take a rate call it before any work, so a refused call leaves the model untouched.
 */
void checkLearningRate(float learning_rate);

}  // namespace lumora
