// lumora_factory_fixture <out.pickle>
//
// Writes the pickled bytes of a small tabular dataset factory for the Python tests: columns
// {id: categorical, query: text}, label column id, one label group of
// NumericalCategoricalBlock(id, n_classes=10), default options. Then reads the file back and
// prints "<out.pickle>: read back <n> bytes".
//
// Exits 0 on success, 1 when building or writing fails, 2 on bad usage.

#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "lumora/automl/data/CategoricalDataType.h"
#include "lumora/automl/data/TabularDatasetFactory.h"
#include "lumora/automl/data/TextDataType.h"
#include "lumora/dataset/blocks/BlockGroup.h"
#include "lumora/dataset/blocks/NumericalCategoricalBlock.h"

namespace {

namespace automl = lumora::automl::data;
namespace dataset = lumora::dataset;

std::shared_ptr<automl::TabularDatasetFactory> makeFactory() {
  automl::ColumnDataTypes data_types{{"id", automl::CategoricalDataType::make()},
                                     {"query", automl::TextDataType::make()}};
  std::vector<dataset::BlockGroup> label_groups;
  label_groups.emplace_back(std::vector<std::shared_ptr<dataset::Block>>{
      dataset::NumericalCategoricalBlock::make(std::string("id"), /* n_classes= */ 10)});
  return automl::TabularDatasetFactory::make(std::move(data_types), {}, std::move(label_groups),
                                             {"id"}, automl::TabularOptions(),
                                             /* force_parallel= */ false);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: lumora_factory_fixture <out.pickle>\n";
    return 2;
  }
  const std::string path = argv[1];
  try {
    std::ostringstream bytes(std::ios::binary);
    makeFactory()->save(bytes);
    {
      std::ofstream out(path, std::ios::binary);
      out << bytes.str();
      if (!out) {
        throw std::runtime_error("Unable to write '" + path + "'");
      }
    }
    std::ifstream in(path, std::ios::binary);
    auto loaded = automl::TabularDatasetFactory::load(in);
    std::cout << path << ": read back " << bytes.str().size() << " bytes\n";
  } catch (const std::exception& e) {
    std::cerr << "lumora_factory_fixture: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
