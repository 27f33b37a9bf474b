"""Reference optima from cvxopt for the QP tests.

Input (argv[1]): one problem per line, JSON {"H", "g", "CE", "ce0", "CI", "ci0"}
(matrices as lists of rows) for min 1/2 x'Hx + g'x, CE x + ce0 = 0, CI x + ci0 >= 0.
Output (argv[2]): one line per problem: the status text, then x.
"""
import json
import sys

import numpy as np
from cvxopt import matrix, solvers

solvers.options["show_progress"] = False
solvers.options["abstol"] = 1e-11
solvers.options["reltol"] = 1e-11
solvers.options["feastol"] = 1e-11
solvers.options["maxiters"] = 500


def mat(rows, ncols):
    a = np.array(rows, dtype=float).reshape(-1, ncols)
    return matrix(a) if a.size else None


with open(sys.argv[1]) as f, open(sys.argv[2], "w") as out:
    for line in f:
        p = json.loads(line)
        n = len(p["g"])
        P = matrix(np.array(p["H"], dtype=float))
        q = matrix(np.array(p["g"], dtype=float))
        A = mat(p["CE"], n)
        b = matrix(-np.array(p["ce0"], dtype=float)) if A is not None else None
        G = mat(p["CI"], n)
        h = matrix(np.array(p["ci0"], dtype=float)) if G is not None else None
        G = -G if G is not None else None
        sol = solvers.qp(P, q, G, h, A, b)
        x = np.array(sol["x"]).ravel()
        out.write(sol["status"].replace(" ", "_") + " " + " ".join("%.17g" % v for v in x) + "\n")
