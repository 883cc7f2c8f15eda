import exact_columnar
raise SystemExit(exact_columnar._entry())
