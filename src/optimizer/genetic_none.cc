// The build without pagmo2 (the Windows zip): the complete search only, said where a setup asks more.
#include "optimizer/search.h"

namespace veltrano::optimizer {

bool genetic_available() { return false; }

int64_t genetic_search(const SearchSetup&, const SetBatch&, const std::atomic<bool>*) {
  throw Error("Recherche genetique indisponible dans cette version (pagmo2 absent): seule la recherche complete est offerte");
}

}  // namespace veltrano::optimizer
