// cluster.cpp: a call evaluated with SIGINT held back, for the socket reads and writes of
// a cluster.
//
// Holding back R's interrupt (suspendInterrupts()) is not enough around a write to a
// worker or a read of its reply: the signal itself still breaks the system call under way
// with EINTR, and R's connection then stops part-way through the message. The worker's
// stream is out of step from there on, and the next read waits for a reply that never
// comes or reads a torn one. So the signal is blocked in this thread for the length of the
// call, and the mask is restored however the call ends; a SIGINT that came meanwhile is
// delivered then, and R answers it as the interrupt it is.
#include <Rinternals.h>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include "cluster.h"

namespace {

struct HeldCall {
  SEXP call;
  SEXP env;
};

SEXP evaluate_held_call(void* data) {
  HeldCall* held = static_cast<HeldCall*>(data);
  return Rf_eval(held->call, held->env);
}

#ifndef _WIN32
void restore_signal_mask(void* data, Rboolean /* jump */) {
  pthread_sigmask(SIG_SETMASK, static_cast<sigset_t*>(data), nullptr);
}
#endif

}  // namespace

// Evaluates `call` in `env` with SIGINT blocked; on Windows, where no signal breaks a
// socket call, it only evaluates it.
extern "C" SEXP velor_with_sigint_held(SEXP call, SEXP env) {
  if (!Rf_isEnvironment(env)) Rf_error("`env` must be an environment.");
  HeldCall held = {call, env};
#ifdef _WIN32
  return evaluate_held_call(&held);
#else
  sigset_t sigint, previous;
  sigemptyset(&sigint);
  sigaddset(&sigint, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigint, &previous);
  SEXP continuation = PROTECT(R_MakeUnwindCont());
  SEXP value = R_UnwindProtect(evaluate_held_call, &held, restore_signal_mask, &previous,
                               continuation);
  UNPROTECT(1);
  return value;
#endif
}
