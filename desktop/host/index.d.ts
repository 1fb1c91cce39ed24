// menubadge-host: the application's side of the tray, for tests and
// examples. It owns the menus, adds their items (each addition posts
// NSMenuDidAddItemNotification) and shows what an item shows.

export interface MenuHandle { readonly __menu: unique symbol }
export interface ViewHandle { readonly __view: unique symbol }
export interface WeakViewHandle { readonly __weakView: unique symbol }

export interface Frame { x: number; y: number; width: number; height: number }

/** Frames are in the superview's unflipped points (y grows upwards). */
export interface ViewTree {
  className: string;
  frame: Frame;
  hidden: boolean;
  autoresizingMask: number;
  text?: string;
  fontSize?: number;
  /** y of the first baseline in the superview's points. */
  baseline?: number;
  subviews: ViewTree[];
}

export interface RingState {
  fraction: number;
  spinning: boolean;
  angle: number;
  /** Identity of the animation timer, null while not spinning. */
  timer: string | null;
  timerValid: boolean;
  timerInterval?: number;
  hidden: boolean;
  needsDisplay: boolean;
  frame: Frame;
}

export function createMenu(title: string): MenuHandle;
export function addItem(menu: MenuHandle, index: number, title: string): undefined;
export function itemCount(menu: MenuHandle): number;
/** The view the item shows now, or null. */
export function itemView(menu: MenuHandle, index: number): ViewHandle | null;
export function observerCount(): number;
/** The look the menu and the views in its items draw in; light until set. */
export function setMenuAppearance(menu: MenuHandle, appearance: 'light' | 'dark'): undefined;
export function describeView(view: ViewHandle): ViewTree;
/** A PNG of the view at the backing scale; opaque paints the menu's
 *  background under it. */
export function renderView(view: ViewHandle, scale: number, opaque: boolean): Buffer;
/** A transparent PNG of the view's bounds with only its subview at index
 *  drawn (if that one is not hidden). */
export function renderSubview(view: ViewHandle, index: number, scale: number): Buffer;
/** Watches a view without keeping it alive. */
export function weakView(view: ViewHandle): WeakViewHandle;
export function viewIsAlive(weak: WeakViewHandle): boolean;
/** The first progress ring in the view's tree, or null. */
export function ringState(view: ViewHandle): RingState | null;
export function fireRingTimer(view: ViewHandle, count: number): undefined;
export function timerCount(): number;
export function createView(className: string, width: number, height: number): ViewHandle;
export function setViewValue(view: ViewHandle, key: string, value: number | boolean): undefined;
/** Width in points, rounded up, in the menu font or its tabular digits. */
export function measureText(text: string, font: 'menu' | 'digits'): number;
