import qh7_video
raise SystemExit(qh7_video._entry())
