"""Writes the demo's support-ticket table: examples/data/tickets_train.csv and tickets_test.csv.

Each ticket has a short text, the product it came through and its team (the target, five classes).
A text mixes words shared by every team with a few words typical of its team; 5 % of tickets carry
a random team. Seeded, so the files are the same on every run:

    python3 examples/data/make_demo_data.py
"""

import csv
import os
import random

SEED = 2026
NUM_TRAIN, NUM_TEST = 4000, 1000
NOISE = 0.05

TEAMS = {
    "billing": "invoice refund charge payment card receipt price subscription overcharged tax",
    "shipping": "parcel delivery courier tracking late address box arrived shipment warehouse",
    "accounts": "password login reset email username locked profile verification signin account",
    "hardware": "screen battery charger broken cable keyboard power device overheating button",
    "software": "crash update install error app version bug freeze settings sync",
}
PRODUCTS = ["web", "mobile", "phone", "email", "store"]
COMMON = ("please help my the a is not with after since today again order customer issue still "
          "need urgent hello thanks problem week").split()


def ticket(rng):
    team = rng.choice(list(TEAMS))
    words = rng.sample(TEAMS[team].split(), 2) + rng.sample(COMMON, rng.randint(3, 6))
    rng.shuffle(words)
    label = rng.choice(list(TEAMS)) if rng.random() < NOISE else team
    return {"text": " ".join(words), "product": rng.choice(PRODUCTS), "team": label}


def write(path, rows):
    with open(path, "w", newline="") as out:
        writer = csv.DictWriter(out, fieldnames=["text", "product", "team"], lineterminator="\n")
        writer.writeheader()
        writer.writerows(rows)


def main():
    rng = random.Random(SEED)
    rows = [ticket(rng) for _ in range(NUM_TRAIN + NUM_TEST)]
    folder = os.path.dirname(os.path.abspath(__file__))
    write(os.path.join(folder, "tickets_train.csv"), rows[:NUM_TRAIN])
    write(os.path.join(folder, "tickets_test.csv"), rows[NUM_TRAIN:])


if __name__ == "__main__":
    main()
