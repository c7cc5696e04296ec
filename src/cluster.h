// cluster.h: the session's side of a cluster's socket traffic.
#ifndef VELOR_CLUSTER_H
#define VELOR_CLUSTER_H

#include <Rinternals.h>

extern "C" SEXP velor_with_sigint_held(SEXP call, SEXP env);

#endif  // VELOR_CLUSTER_H
