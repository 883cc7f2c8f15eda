import qh7_bundle
qh7_bundle.main()
