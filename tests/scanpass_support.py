"""Helpers for the QR tests: images of QR symbols and readers of terminal renderings."""
import base64
import io

import numpy as np
import cv2
import segno

# segno's compact rendering draws the light modules (a dark terminal's
# foreground): each character stands for one module of two rows.
_HALF_BLOCKS = {
    " ": (1, 1),
    "\u2580": (0, 1),  # upper half drawn: top light, bottom dark
    "\u2584": (1, 0),  # lower half drawn: top dark, bottom light
    "\u2588": (0, 0),
}


def make_symbol(content):
    """A full-size QR symbol the way the tests expect the module to make one."""
    return segno.make(content, error="L", boost_error=False, micro=False)


def png_data_url(content, subtype="png", scale=6):
    """A Base64 data URL of a PNG of the QR code for `content`."""
    buf = io.BytesIO()
    make_symbol(content).save(buf, kind="png", scale=scale, border=4)
    return f"data:image/{subtype};base64," + base64.b64encode(buf.getvalue()).decode("ascii")


def matrix_rows(matrix):
    return [[1 if cell else 0 for cell in row] for row in matrix]


def write_matrix_png(matrix, path, scale=8, border=4):
    """Draw a module matrix (dark = 1) as a black-on-white PNG with a quiet zone."""
    rows = matrix_rows(matrix)
    height, width = len(rows), len(rows[0])
    image = np.full(((height + 2 * border) * scale, (width + 2 * border) * scale), 255, np.uint8)
    for y, row in enumerate(rows):
        for x, dark in enumerate(row):
            if dark:
                y0, x0 = (y + border) * scale, (x + border) * scale
                image[y0:y0 + scale, x0:x0 + scale] = 0
    assert cv2.imwrite(str(path), image)
    return path


def parse_compact(lines):
    """Module matrix of a compact rendering without quiet zone (a square symbol)."""
    rows = []
    for line in lines:
        pairs = [_HALF_BLOCKS[ch] for ch in line]
        rows.append([top for top, _ in pairs])
        rows.append([bottom for _, bottom in pairs])
    width = len(lines[0])
    return rows[:width]


def parse_ascii(lines):
    """Module matrix of the ASCII rendering ("##" dark, two blanks light, one module of margin)."""
    inner = lines[1:-1]
    rows = []
    for line in inner:
        cells = [line[i:i + 2] for i in range(0, len(line), 2)][1:-1]
        assert set(cells) <= {"##", "  "}, line
        rows.append([1 if cell == "##" else 0 for cell in cells])
    return rows


class EncodingStream:
    """A text stream without `reconfigure` that encodes every write strictly.

    It stands for a console whose encoding cannot be switched (a legacy code
    page, say): what the codec cannot encode raises UnicodeEncodeError and is
    not written.
    """

    def __init__(self, encoding):
        self.encoding = encoding
        self.errors = "strict"
        self.data = b""

    def write(self, text):
        self.data += text.encode(self.encoding)
        return len(text)

    def flush(self):
        pass

    def getvalue(self):
        return self.data.decode(self.encoding)
