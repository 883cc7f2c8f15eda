import qh7_optimize
raise SystemExit(qh7_optimize._entry())
