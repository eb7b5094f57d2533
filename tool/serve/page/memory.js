// The memory of the backup open, as a picture: one cell per byte, 256 to a row,
// coloured by value (0x00 black, 0xFF white, the rest by hue); marked bytes
// stand out in red on a dimmed picture. Pointing at a cell, or moving over it
// with the arrow keys, says its address and value.
import { $, hex } from './dom.js';
import { render, setPicture, state } from './state.js';

const MOVES = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -256, ArrowDown: 256, PageUp: -4096, PageDown: 4096 };

function memoryOf(s) {
  return s.opened ? s.opened.bytes.subarray(64) : null;
}

// The caption's words for the byte at `address`, the cursor moved there or not.
function tell(address, cursor = state.picture.cursor) {
  const memory = memoryOf(state);
  if (!memory || address < 0 || address >= memory.length) return;
  const value = memory[address];
  const { marked, covered } = state.picture;
  const mark = marked.has(address) ? ' (differs)' : covered.has(address) ? ' (written, equal)' : '';
  setPicture(cursor, `address 0x${hex(address, 4)}: 0x${hex(value, 2)} (${value})${mark}`);
}

function colour(value) {
  if (value === 0x00) return [17, 17, 17];
  if (value === 0xff) return [244, 244, 244];
  const h = (value / 255) * 300;
  const c = 0.55;
  const x = c * (1 - Math.abs(((h / 60) % 2) - 1));
  const [r, g, b] = h < 60 ? [c, x, 0] : h < 120 ? [x, c, 0] : h < 180 ? [0, c, x] : h < 240 ? [0, x, c] : [x, 0, c];
  return [r, g, b].map((v) => Math.round((v + 0.2) * 255));
}

function draw(canvas, memory, { marked, covered, cursor }, focused) {
  const rows = Math.ceil(memory.length / 256);
  canvas.width = 256;
  canvas.height = rows;
  const context = canvas.getContext('2d');
  const image = context.createImageData(256, rows);
  for (let a = 0; a < memory.length; ++a) {
    let [r, g, b] = colour(memory[a]);
    if (marked.has(a)) [r, g, b] = [230, 0, 40];
    else if (covered.has(a)) [r, g, b] = [255, 160, 0];
    else if (marked.size) [r, g, b] = [r / 3 + 80, g / 3 + 80, b / 3 + 80];
    image.data.set([r, g, b, 255], a * 4);
  }
  context.putImageData(image, 0, 0);
  if (focused) {
    context.strokeStyle = '#ffcc00';
    context.lineWidth = 1;
    context.strokeRect((cursor % 256) - 1.5, Math.floor(cursor / 256) - 1.5, 4, 4);
  }
}

let drawn = {};  // what the canvas shows now: drawn again only when it changes

export function renderMemory(s) {
  const figure = $('#opened-figure');
  const canvas = $('#opened-picture');
  const memory = memoryOf(s);
  figure.hidden = !memory;
  if (s.picture.caption !== null) $('#opened-cell').textContent = s.picture.caption;
  if (!memory) return;
  const { marked, covered, cursor } = s.picture;
  const focused = document.activeElement === canvas;
  const now = { memory, marked, covered, cursor, focused };
  if (Object.keys(now).every((key) => now[key] === drawn[key])) return;
  drawn = now;
  draw(canvas, memory, s.picture, focused);
}

export function setupMemory() {
  const canvas = $('#opened-picture');
  canvas.addEventListener('mousemove', (e) => {
    if (!memoryOf(state)) return;
    const box = canvas.getBoundingClientRect();
    const x = Math.floor(((e.clientX - box.left) / box.width) * canvas.width);
    const y = Math.floor(((e.clientY - box.top) / box.height) * canvas.height);
    tell(y * 256 + x);
  });
  canvas.addEventListener('keydown', (e) => {
    const memory = memoryOf(state);
    if (!memory) return;
    let next = state.picture.cursor;
    if (e.key in MOVES) next += MOVES[e.key];
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = memory.length - 1;
    else return;
    e.preventDefault();
    const cursor = Math.min(memory.length - 1, Math.max(0, next));
    tell(cursor, cursor);
  });
  canvas.addEventListener('focus', () => tell(state.picture.cursor));
  canvas.addEventListener('blur', render);
}
