"""A CPU model of the OpenGL beauty styles, for zvm_beauty_test: the same
passes on numpy arrays, sampled as the GL passes sample (bilinear; the
uploaded picture clamps to its edge, every pass's own texture mixes in
transparent black past its edge), each pass stored as bytes as its texture
stores it. Run under /usr/bin/python3 with Debian's python3-numpy.

    beauty_model.py WIDTHxHEIGHT PICTURE STYLE,BEAUTY,WHITENESS,SHARPNESS,OUT ...

PICTURE holds R, G, B, A bytes, rows from the bottom of the GL picture
(as uploaded); every OUT gets the style's picture in the same layout.
"""
import sys

import numpy as np

EDGE = "edge"  # the uploaded picture: GL_CLAMP_TO_EDGE
BORDER = "border"  # a pass's texture: GL_CLAMP, border transparent black


class Texture:
    def __init__(self, pixels, wrap):
        self.pixels = pixels  # height x width x 4 floats in 0..1
        self.wrap = wrap

    @property
    def size(self):
        return self.pixels.shape[1], self.pixels.shape[0]


def stored(colour):
    """A pass's output as its 8-bit texture keeps it."""
    return np.round(np.clip(colour, 0.0, 1.0) * 255.0) / 255.0


def grid(width, height):
    """Texture coordinates of the pixel centres of a pass of this size."""
    u = (np.arange(width) + 0.5) / width
    v = (np.arange(height) + 0.5) / height
    return np.meshgrid(u, v)


def sample(texture, u, v):
    """texture2D with GL_LINEAR filtering as llvmpipe filters 8-bit
    textures: weights in 1/256 steps, each of the three lerps (two across,
    one down) rounded to a whole byte."""
    pixels = texture.pixels
    width, height = texture.size
    if texture.wrap == BORDER:
        u = np.clip(u, 0.0, 1.0)
        v = np.clip(v, 0.0, 1.0)
    x = u * width - 0.5
    y = v * height - 0.5
    x0 = np.floor(x).astype(np.int64)
    y0 = np.floor(y).astype(np.int64)
    wx = np.round((x - x0) * 256.0)[..., None]
    wy = np.round((y - y0) * 256.0)[..., None]

    def texel(ix, iy):
        inside = (ix >= 0) & (ix < width) & (iy >= 0) & (iy < height)
        value = np.round(pixels[np.clip(iy, 0, height - 1), np.clip(ix, 0, width - 1)] * 255.0)
        if texture.wrap == BORDER:
            value = np.where(inside[..., None], value, 0.0)
        return value

    def lerp(a, b, weight):
        return a + np.floor((b - a) * weight / 256.0 + 0.5)

    across_top = lerp(texel(x0, y0), texel(x0 + 1, y0), wx)
    across_bottom = lerp(texel(x0, y0 + 1), texel(x0 + 1, y0 + 1), wx)
    return lerp(across_top, across_bottom, wy) / 255.0


def pass_output(colour):
    return Texture(stored(colour), BORDER)


def with_alpha(rgb, alpha):
    return np.concatenate([rgb, np.broadcast_to(alpha, rgb.shape[:2] + (1,))], axis=2)


def sharpen(picture, sharpness):
    width, height = picture.size
    u, v = grid(width, height)
    dx, dy = 1.0 / width, 1.0 / height
    centre = sample(picture, u, v)
    edges = (sample(picture, u - dx, v) + sample(picture, u + dx, v) +
             sample(picture, u, v + dy))
    bottom = sample(picture, u, v - dy)
    rgb = centre[..., :3] * (1 + 4 * sharpness) - (edges[..., :3] + bottom[..., :3]) * sharpness
    return pass_output(with_alpha(rgb, bottom[..., 3:]))


def gamma(picture, value):
    width, height = picture.size
    u, v = grid(width, height)
    colour = sample(picture, u, v)
    return pass_output(with_alpha(np.power(colour[..., :3], value), colour[..., 3:]))


# ---- Style 0 ----

def skin_mask(lifted, picture):
    width, height = picture.size
    u, v = grid(width, height)
    level = np.floor(sample(lifted, u, v)[..., :3] * 255.0 + 0.5)
    r, g, b = level[..., 0], level[..., 1], level[..., 2]
    skin = ((r > 95) & (g > 40) & (b > 20) & (r > g) & (r > b) &
            (r - np.minimum(g, b) > 15) & (r - g > 15))
    colour = sample(picture, u, v)
    return pass_output(with_alpha(colour[..., :3], skin[..., None].astype(np.float64)))


def smooth_horizontal(picture, mask):
    width, height = picture.size
    u, v = grid(width, height)
    step = 2.0 / width
    mean = sum(sample(picture, u + k * step, v) for k in (-2, -1, 0, 1, 2)) / 5.0
    plain = sample(picture, u, v)
    on_skin = sample(mask, u, v)[..., 3:] > 0
    return pass_output(np.where(on_skin, mean, plain))


def smooth_vertical(horizontal, mask, smooth_degree, white_degree, contrast):
    width, height = mask.size
    u, v = grid(width, height)
    across, down = 2.0 / width, 2.0 / height
    offsets = [(0, -2 * down), (0, -down), (0, 0), (0, down), (0, 2 * down),
               (-across, -down), (across, -down), (-across, down), (across, down)]
    origin = sample(mask, u, v)
    result = sum(sample(horizontal, u + ox, v + oy)[..., :3] for ox, oy in offsets[:5]) / 5.0
    masks = [sample(mask, u + ox, v + oy) for ox, oy in offsets]
    differences = [(m[..., 1] - result[..., 1]) ** 2 for m in masks]
    variance = sum(differences) / 9.0
    alpha_sum = sum(m[..., 3] for m in masks)
    weighted = sum(differences[:4]) + 2.0 * sum(differences[4:8])
    alpha = (variance / (variance + 0.0036 * smooth_degree + 0.00001))[..., None]
    edge = result + (origin[..., :3] - result) * alpha
    edge_degree = ((alpha_sum + weighted) / 9.0)[..., None]
    smoothed = origin[..., :3] + (edge - origin[..., :3]) * edge_degree
    on_skin = origin[..., 3:] > 0
    colour = np.where(on_skin, smoothed, origin[..., :3])
    edge_degree = np.where(on_skin, edge_degree, 0.0)
    if contrast > 1.0:
        colour = (colour - 0.5) * contrast + 0.5
    if white_degree > 0.0:
        value = colour.max(axis=2, keepdims=True)
        w = (1.8 + 1.2 * edge_degree) * value * white_degree + 0.00001
        colour = np.log(1.0 + w * colour) / np.log(w + 1.0)
    return pass_output(with_alpha(colour, 1.0))


def style0(picture, beauty, whiteness, sharpness):
    lifted = gamma(picture, 0.6)
    whitening = whiteness / 2.5
    whitened = gamma(picture, 1.0 - whiteness / 25.0) if whitening > 0 else picture
    mask = skin_mask(lifted, whitened)
    horizontal = smooth_horizontal(whitened, mask)
    result = smooth_vertical(horizontal, mask, beauty / 10.0 * 1.5, whiteness / 10.0 * 1.5,
                             whiteness / 100.0 + 1.0)
    if sharpness > 0:
        result = sharpen(result, sharpness / 10.0)
    return result


# ---- Style 1 ----

GREEN_TAPS = ([(0, -10), (0, 10), (-10, 0), (10, 0), (5, -8), (5, 8), (-5, 8), (-5, -8),
               (8, -5), (8, 5), (-8, 5), (-8, -5)],
              [(0, -6), (0, 6), (6, 0), (-6, 0), (-4, -4), (-4, 4), (4, -4), (4, 4)],
              [(-2, -2), (-2, 2), (2, -2), (2, 2)])


def hard_light(x):
    return np.where(x <= 0.5, 2.0 * x * x, 1.0 - 2.0 * (1.0 - x) ** 2)


def green_channel(picture, beauty, whiteness):
    width, height = picture.size
    u, v = grid(width, height)
    sx, sy = 2.0 / width, 2.0 / height
    centre = sample(picture, u, v)[..., :3]
    total = centre[..., 1] * 22.0
    for weight, taps in zip((1.0, 2.0, 3.0), GREEN_TAPS):
        for dx, dy in taps:
            total = total + weight * sample(picture, u + dx * sx, v + dy * sy)[..., 1]
    high_pass = centre[..., 1] - total / 62.0 + 0.5
    for _ in range(5):
        high_pass = hard_light(high_pass)
    luminance = (centre @ np.array([0.299, 0.587, 0.114]))[..., None]
    alpha = np.power(luminance, beauty)
    smooth = centre + (centre - high_pass[..., None]) * alpha * 0.1
    smooth = centre + (smooth - centre) * beauty
    white = smooth
    if whiteness > 0:
        lifted = 1.0 - (1.0 - smooth) ** 2
        white = smooth + (smooth + (lifted - smooth) * luminance - smooth) * whiteness
    return pass_output(with_alpha(white, 1.0))


def style1(picture, beauty, whiteness, sharpness):
    result = picture
    if beauty > 0 or whiteness > 0:
        result = green_channel(picture, beauty / 10.0, whiteness / 10.0)
    if sharpness > 0:
        result = sharpen(result, sharpness / 10.0)
    return result


# ---- Style 2 ----

def spacing(width, height, small):
    return small if min(width, height) < 540 else 4.0


def box(picture, u, v, step_x, step_y, squared=False):
    total = 0.0
    for y in (-1, 0, 1):
        for x in (-1, 0, 1):
            value = sample(picture, u + x * step_x, v + y * step_y)
            total = total + (value * value if squared else value)
    return total / 9.0


def smooth_degree(level):
    points = [(1.0, 0.10), (2.5, 0.41), (4.0, 0.56), (5.5, 0.68), (7.0, 0.70)]
    if level <= 1:
        return 0.1
    if level > 7:
        return level / 10.0
    for (x0, y0), (x1, y1) in zip(points, points[1:]):
        if level <= x1:
            return y0 + (y1 - y0) * (level - x0) / (x1 - x0)
    return points[-1][1]


def beauty_blend(guided, picture, degree, bright, contrast):
    width, height = picture.size
    u, v = grid(width, height)
    bilateral = sample(guided, u, v)[..., :3]
    origin = sample(picture, u, v)[..., :3]
    r, g, b = origin[..., 0], origin[..., 1], origin[..., 2]
    cr = 128.0 - 37.797 * r - 74.203 * g + 112.0 * b
    cb = 128.0 + 112.0 * r - 93.768 * g - 18.214 * b
    chroma_skin = (cb >= 126.0) & (cb <= 141.2) & (cr >= 115.0) & (cr <= 143.0) & (r < 100 / 255)
    spread = origin.max(axis=2) - origin.min(axis=2)
    colour_skin = ((r > 0.3725) & (g > 0.1568) & (b > 0.0784) & (r > b) & (spread > 0.0588) &
                   (np.abs(r - g) > 0.0588))
    k = np.where(colour_skin, degree * 1.2, degree * 1.2 / 5.0)
    k = np.where(chroma_skin, degree / 5.0, k)[..., None]
    colour = (1.0 - k) * (origin - bilateral) + bilateral
    if contrast > 1.0:
        colour = (colour - 0.5) * contrast + 0.5
    if bright > 0.0:
        colour = np.log(colour * bright + 1.0) / np.log(bright + 1.0)
    return pass_output(with_alpha(colour, 1.0))


def style2(picture, beauty, whiteness, sharpness):
    width, height = picture.size
    small_w, small_h = max(1, int(width / 2.0)), max(1, int(height / 2.0))
    u, v = grid(small_w, small_h)
    box_spacing = spacing(small_w, small_h, 2.0)
    mean = pass_output(box(picture, u, v, box_spacing / small_w, box_spacing / small_h))
    mix_spacing = spacing(small_w, small_h, 1.5)
    squares = box(picture, u, v, mix_spacing / small_w, mix_spacing / small_h, squared=True)
    centre_mean = sample(mean, u, v)
    covariance = squares - centre_mean * centre_mean
    gain = pass_output(covariance / (covariance + 0.005))
    gain_here = sample(gain, u, v)
    offset = pass_output(centre_mean - gain_here * centre_mean)
    fu, fv = grid(width, height)
    full_spacing = spacing(width, height, 2.0)
    step_x, step_y = full_spacing / width, full_spacing / height
    guided = pass_output(box(gain, fu, fv, step_x, step_y) * sample(picture, fu, fv) +
                         box(offset, fu, fv, step_x, step_y))
    result = beauty_blend(guided, picture, smooth_degree(beauty), whiteness / 5.0,
                          whiteness / 150.0 + 1.0)
    return sharpen(result, sharpness / 10.0)


def sharpen_pass(picture, beauty, whiteness, sharpness):
    """The sharpen pass alone over another pass's texture."""
    return sharpen(Texture(picture.pixels, BORDER), sharpness / 10.0)


# Style 9 is no style of the back end: the sharpen pass over a pass's own
# texture, for checking a style's last step on the picture before it.
STYLES = {0: style0, 1: style1, 2: style2, 9: sharpen_pass}


def main(argv):
    width, _, height = argv[1].partition("x")
    width, height = int(width), int(height)
    data = np.fromfile(argv[2], dtype=np.uint8)
    if data.size != width * height * 4:
        sys.exit("%s holds %d bytes, not %dx%dx4" % (argv[2], data.size, width, height))
    picture = Texture(data.reshape(height, width, 4).astype(np.float64) / 255.0, EDGE)
    for case in argv[3:]:
        style, beauty, whiteness, sharpness, out = case.split(",", 4)
        result = STYLES[int(style)](picture, int(beauty), int(whiteness), int(sharpness))
        np.round(result.pixels * 255.0).astype(np.uint8).tofile(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
