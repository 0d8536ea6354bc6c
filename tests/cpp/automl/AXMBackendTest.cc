/*
 * Checks the defaults of the AXMBackend base class through TestBackend. Each optional operation
 * throws std::runtime_error whose message names the operation as Python users call it. Output
 * sparsity has its own message. The data processor defaults to null, and `predict` called through
 * the base still reaches the subclass. TestBackend's `last_call` records which of its overrides
 * ran, which is how the test sees that refused calls stop in the base.
 */
#include "lumora/automl/model/AXMBackend.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TestBackend.h"
#include "TestUtils.h"

namespace lumora::automl::axm {
namespace {

using lumora::test::expectThrowsMessage;
using axm::test::TestBackend;

// Table-driven: each case pairs the name expected in the message with a call that should be
// refused.
TEST(AXMBackend, EveryOptionalOperationRefusesWithTheNameUsersKnowItBy) {
  TestBackend backend;
  const dataset::MapInput sample;
  const dataset::MapInputBatch batch;
  const std::vector<std::string> none;
  struct Case {
    std::string name;
    std::function<void()> call;
  };
  // The arguments are placeholders such as null pointers, empty lists and arbitrary numbers; the
  // test expects the refusal whatever they are.
  const std::vector<Case> cases = {
      {"train_batch", [&] { backend.trainBatch(batch, 0.1F, none); }},
      {"output correctness", [&] { backend.outputCorrectness(batch, {}, false, std::nullopt); }},
      {"accessing underlying model", [&] { backend.getModel(); }},
      {"modifying underlying model", [&] { backend.setModel(nullptr); }},
      {"train_distributed", [&] { backend.verifyCanDistribute(); }},
      {"explain", [&] { backend.explain(sample, std::nullopt); }},
      {"cold_start",
       [&] {
         backend.coldStart(nullptr, none, none, 0.1F, 1, none, nullptr, none, {}, TrainOptions(),
                           nullptr, nullptr);
       }},
      {"embedding", [&] { backend.embeddingRepresentation(sample); }},
      {"entity_embedding", [&] { backend.getEntityEmbedding(Label(3U)); }},
      {"class_name", [&] { backend.className(7); }},
      {"data_types", [&] { backend.dataTypes(); }},
      {"get_cold_start_meta_data", [&] { backend.getColdStartMetaData(); }},
      {"index_nodes", [&] { backend.indexNodes(nullptr); }},
      {"clear_graph", [&] { backend.clearGraph(); }},
      {"set_decode_params", [&] { backend.setDecodeParams(5, 10); }},
      {"introduce_documents",
       [&] { backend.introduceDocuments(nullptr, none, none, std::nullopt, 0, false, true, nullptr); }},
      {"introduce_document",
       [&] { backend.introduceDocument(sample, none, none, Label("a"), std::nullopt, 0); }},
      {"introduce_label", [&] { backend.introduceLabel(batch, Label(1U), std::nullopt, 0); }},
      {"forget", [&] { backend.forget(Label(1U)); }},
      {"clear_index", [&] { backend.clearIndex(); }},
      {"train_with_hashes", [&] { backend.trainWithHashes(batch, 0.1F, none); }},
      {"predict_hashes", [&] { backend.predictHashes(sample, false, true, std::nullopt); }},
      {"predict_hashes_batch",
       [&] { backend.predictHashesBatch(batch, false, true, std::nullopt); }},
      {"associate", [&] { backend.associate({}, 4, 16, 50, 0.1F, 3); }},
      {"upvote", [&] { backend.upvote({}, 16, 50, 0.1F, 3); }},
      {"associate_train",
       [&] {
         backend.associateTrainDataSource(nullptr, {}, 4, 16, 0.1F, 3, none, TrainOptions(),
                                          nullptr);
       }},
      {"associate_cold_start",
       [&] {
         backend.associateColdStartDataSource(nullptr, none, none, {}, 4, 16, 0.1F, 3, none,
                                              TrainOptions(), nullptr);
       }},
      {"enable_rlhf", [&] { backend.enableRlhf(1000, 10); }},
      {"get_index", [&] { backend.getIndex(); }},
      {"set_index", [&] { backend.setIndex(nullptr); }},
      {"set_mach_sampling_threshold", [&] { backend.setMachSamplingThreshold(0.5F); }},
  };
  // The count guard fails when a case is added or dropped without updating the number, so the
  // table cannot shrink unnoticed.
  ASSERT_EQ(cases.size(), 31);
  for (const Case& c : cases) {
    // SCOPED_TRACE labels any failure with the case name, since every case shares the same loop
    // body.
    SCOPED_TRACE(c.name);
    // For example, the `forget` case must throw exactly "Method 'forget' is not supported for this
    // type of model."
    expectThrowsMessage<std::runtime_error>(
        c.call, "Method '" + c.name + "' is not supported for this type of model.");
  }
  // An empty `last_call` shows that none of the 31 refused calls reached a TestBackend override.
  EXPECT_TRUE(backend.last_call.empty());
}

// `setOutputSparsity` is refused with a shorter message that names no method, unlike the table
// above.
TEST(AXMBackend, SparsityHasItsOwnRefusalAndTheDataProcessorDefaultsToNone) {
  TestBackend backend;
  expectThrowsMessage<std::runtime_error>([&] { backend.setOutputSparsity(0.1F, false); },
                                          "Method not supported for the model");
  EXPECT_EQ(backend.getDataProcessor(), nullptr);

  // Calling through a base reference checks that `predict` is dispatched to TestBackend rather
  // than refused.
  AXMBackend& base = backend;
  base.predict({}, false, false, std::nullopt);
  EXPECT_EQ(backend.last_call, "predict");
}

}  // namespace
}  // namespace lumora::automl::axm
