#include "lumora/module/parallel.h"

namespace lumora {

void runWithTeam(const std::function<void()>& work) {
  if (parallel_detail::t_leads_team || omp_in_parallel() != 0 || omp_get_max_threads() <= 1) {
    work();
    return;
  }
  std::exception_ptr error;
#pragma omp parallel default(none) shared(work, error)
  {
    // The calling thread leads, so that work that needs it (the interpreter's thread state, a
    // signal check) runs where it ran before; the others take tasks at the region's end.
#pragma omp master
    {
      parallel_detail::ThreadStateScope scope(/* leads_team= */ true, /* block= */ -1);
      try {
        work();
      } catch (...) {
        error = std::current_exception();
      }
    }
  }
  if (error) {
    std::rethrow_exception(error);
  }
}

}  // namespace lumora
