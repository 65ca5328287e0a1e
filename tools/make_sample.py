"""Write a small sample video (2 s, 320x240) for a first dry run of ravik."""
import pathlib
import sys

import cv2
import numpy as np

out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/sample/sample.mp4")
out.parent.mkdir(parents=True, exist_ok=True)
writer = cv2.VideoWriter(str(out), cv2.VideoWriter_fourcc(*"mp4v"), 10, (320, 240))
for i in range(20):
    frame = np.zeros((240, 320, 3), np.uint8)
    frame[:, : 16 * (i + 1)] = (40, 120 + 6 * i, 200)
    writer.write(frame)
writer.release()
print(out)
