// Small helpers that the page's parts share to write their elements.
import { IDENTITY_KEYS } from './state.js';

export const $ = (selector, root = document) => root.querySelector(selector);

export function hex(value, digits) {
  return Number(value).toString(16).toUpperCase().padStart(digits, '0');
}

// A <dl> of [name, value] pairs; written again only when they change.
export function fillFields(list, pairs) {
  const key = JSON.stringify(pairs);
  if (list.dataset.shown === key) return;
  list.dataset.shown = key;
  list.replaceChildren();
  for (const [name, value] of pairs) {
    const dt = document.createElement('dt');
    dt.textContent = name;
    const dd = document.createElement('dd');
    dd.textContent = value;
    list.append(dt, dd);
  }
}

export function identityPairs(identity) {
  const pairs = [];
  for (const key of IDENTITY_KEYS) {
    if (identity[key] === undefined) continue;
    const digits = key.startsWith('identity_byte') ? 2 : 4;
    pairs.push([key.replace(/_/g, ' '), `0x${hex(identity[key], digits)} (${identity[key]})`]);
  }
  return pairs;
}

export function table(headings, rows) {
  const element = document.createElement('table');
  const head = element.createTHead().insertRow();
  for (const name of headings) {
    const th = document.createElement('th');
    th.textContent = name;
    head.append(th);
  }
  const body = element.createTBody();
  for (const cells of rows) {
    const row = body.insertRow();
    for (const cell of cells) row.insertCell().textContent = cell;
  }
  return element;
}

// {address, length} (or {address, count}) as the addresses it covers.
export function rangeText(r) {
  const length = r.length ?? r.count;
  return length === 1 ? `0x${hex(r.address, 4)}` : `0x${hex(r.address, 4)}–0x${hex(r.address + length - 1, 4)}`;
}
