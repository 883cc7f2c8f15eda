import sys, qh7_mcp
sys.exit(qh7_mcp._entry())
