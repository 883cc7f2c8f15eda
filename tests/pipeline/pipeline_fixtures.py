"""Inputs shared by the pipeline tests."""
import random


def table(rows, seed=1, days=False):
    """A CSV table of `rows` rows (id, city, temp, flag, and with `days` a date column)."""
    rnd = random.Random(seed)
    lines = ["id,city,temp,flag" + (",day" if days else "")]
    for i in range(rows):
        lines.append(f"{i},{rnd.choice(['Oslo', 'Lima', 'Pune', 'Kyiv'])},{rnd.randint(-300, 400) / 10},"
                     f"{rnd.choice('YN')}" + (f",2024-{1 + i % 12:02d}-{1 + i % 28:02d}" if days else ""))
    return ("\n".join(lines) + "\n").encode()
