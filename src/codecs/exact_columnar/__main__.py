import exact_columnar
raise SystemExit(exact_columnar.main())
