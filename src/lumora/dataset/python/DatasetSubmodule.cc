#include <pybind11/pybind11.h>

#include "lumora/dataset/python/Bindings.h"
#include "lumora/dataset/python/BlockBindings.h"
#include "lumora/dataset/python/DatasetBindings.h"
// binding headers (one per line)
#include "lumora/dataset/python/CategoricalBindings.h"
#include "lumora/dataset/python/DateBindings.h"
#include "lumora/dataset/python/TextBindings.h"
#include "lumora/dataset/python/MachIndexBindings.h"

namespace py = pybind11;

namespace lumora::dataset::python {

void createDatasetSubmodule(py::module_& module,
                            const DataSourceSubclassBindings& data_source_subclasses) {
  py::module_ dataset_internal = module.def_submodule("dataset_internal");
  py::module_ dataset = module.def_submodule("dataset");
  dataset.def_submodule("blocks");

  // Bases are registered before their subclasses; default arguments that draw random seeds are
  // built in this order too (ShuffleConfig, then DatasetLoader), so the order is part of the
  // module's behaviour.
  createTarnVectorBindings(dataset);
  createExplanationBindings(dataset);
  // step: MachIndex
  createMachIndexBindings(dataset);
  createBlockBindings(dataset_internal);
  // step: TextTokenizer and tokenizers
  createTextTokenizerBindings(dataset_internal, dataset);
  // step: TextEncoder and encoders
  createTextEncoderBindings(dataset);
  // step: TextBlock
  createTextBlockBindings(dataset);
  // step: AbstractCategoricalBlock and NumericalId
  createCategoricalBlockBindings(dataset_internal, dataset);
  // step: Date and DenseArray
  createDateBlockBindings(dataset);
  createDenseArrayBlockBindings(dataset);
  createMockBlockBindings(dataset_internal);
  createShuffleConfigBindings(dataset);
  createDatasetLoaderBindings(dataset);
  createDataSourceBindings(dataset, data_source_subclasses);
  createVectorFactoryBindings(dataset);
  createClickThroughLoaderBindings(dataset);
  createTarnDatasetBindings(dataset);
  createTarnBatchBindings(dataset);
  createSvmLoaderBindings(dataset);
  createFromNumpyBindings(dataset);
  createDatasetComparatorBindings(dataset_internal);
}

}  // namespace lumora::dataset::python
