#pragma once

#include "lumora/automl/data/CategoricalDataType.h"
#include "lumora/automl/model/TabularBackendArgs.h"
#include "lumora/automl/model/TabularClassifierBackend.h"
#include "lumora/dataset/blocks/CategoricalBlock.h"
#include "lumora/dataset/blocks/ThreadSafeVocabulary.h"

namespace lumora::automl::axm {

/**
 * The backend of a table with a categorical target: a label block turns the target cell into the
 * label vector (class ids given as integers with `integer_target`, else class names mapped to ids
 * by a vocabulary of at most n_target_classes names that fills as names are seen), a
 * `TabularDatasetFactory` featurizes rows, and a `Classifier` trains and queries a single-output
 * network (the default one of `buildModel`, or one from a configuration file).
 *
 * Options read, in this order: "freeze_hash_tables" (true), "sigmoid_bce" (false), the network
 * options of `buildModel`, "force_parallel" (false).
 *
 * Saved body (registered as "lumora::automl::axm::AXMClassifier", class version 1): the library
 * version text, the label vocabulary (a shared pointer, null with an integer target), the label
 * block (a polymorphic shared pointer), the classifier and the dataset factory (shared pointers).
 *
 * One call at a time; featurization and training parallelise inside.
 */
class AXMClassifier final : public TabularClassifierBackend {
 public:
  static constexpr uint32_t kVersion = 1;

  /**
   * @throws std::invalid_argument for badly typed options, and the errors of building the
   *         network, the label block and the dataset factory
   */
  AXMClassifier(const TabularBackendArgs& args,
                const std::shared_ptr<data::CategoricalDataType>& target_type,
                uint32_t n_target_classes, bool integer_target);

  /**
   * @throws std::runtime_error "The method is only supported for classifiers that have a single
   *         fully connected layer output." for another network
   */
  void setOutputSparsity(float sparsity, bool rebuild_hash_tables) final;

  /**
   * @throws std::invalid_argument with a text target, or with temporal tracking
   */
  void verifyCanDistribute() final;

  std::vector<dataset::Explanation> explain(const dataset::MapInput& sample,
                                            const std::optional<Label>& target_class) final;

  /**
   * The output layer's weights of the class, one f32 per input of the layer.
   * @throws std::invalid_argument "This AXM architecture currently doesn't support getting entity
   *         embeddings." unless the network has one fully connected output; `labelToId`'s errors
   */
  BackendOutput getEntityEmbedding(const Label& label) final;

  /// The class name of the id, "[UNSEEN CLASS]" when none has it yet; the decimal id otherwise.
  std::string className(uint32_t class_id) final;

  /**
   * The class id of `label`: the integer itself with an integer target, the vocabulary's id of
   * the name otherwise (a new name is added while there is room).
   * @throws std::invalid_argument when the kind of `label` does not match the target
   */
  uint32_t labelToId(const Label& label);

  void save(cereal::BinaryOutputArchive& archive, uint32_t version) const;

  /**
   * Reads the saved body after checking the class version. Counts are checked against the bytes
   * left; afterwards the block must match the vocabulary (a string lookup over it, or a numerical
   * block without one) and the factory's labelled featurizer must hold one label group.
   * @throws std::runtime_error "Unable to load AXMClassifier: …" for a corrupted body;
   *         `checkVersion`'s error for another class version
   */
  void load(cereal::BinaryInputArchive& archive, uint32_t version);

 private:
  friend class cereal::access;
  AXMClassifier() = default;  // for loading

  const dataset::CategoricalBlock& labelBlock() const final { return *label_block_; }

  dataset::ThreadSafeVocabularyPtr label_vocabulary_;
  std::shared_ptr<dataset::CategoricalBlock> label_block_;
};

}  // namespace lumora::automl::axm
