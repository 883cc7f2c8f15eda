import sys, qh7_attest
sys.exit(qh7_attest._entry())
