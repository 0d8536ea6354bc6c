#include "lumora/dataset/blocks/Block.h"

#include "lumora/dataset/views/ColumnIdentifier.h"
#include "lumora/module/Check.h"

namespace lumora::dataset {

bool Block::hasColumnNumbers() {
  std::vector<ColumnIdentifier*> identifiers = columnIdentifiers();
  if (identifiers.empty()) {
    return false;
  }
  // The group calls this for every block to check its identifiers, so the message lives here.
  for (const ColumnIdentifier* identifier : identifiers) {
    LUMORA_CHECK_ARG(identifier->consistentWith(*identifiers.front()),
                     "ColumnIdentifiers are inconsistent; some have numbers/names while others "
                     "don't.");
  }
  return identifiers.front()->hasColumnNumber();
}

}  // namespace lumora::dataset
