import type { BubbleLayout } from './layout';

export const DRAG_THRESHOLD_PX = 4;

interface Press {
  x: number;
  y: number;
  moved: boolean;
  pending: boolean;
}

export interface GestureShell {
  /** "bubble_drag": true when a native drag runs. */
  drag(): Promise<unknown>;
  openWorkspace(): void;
}

/** Press, move, release and the native drag's end on the ball. */
export class BubbleGestures {
  private press: Press | null = null;
  private dragPress: Press | null = null;

  constructor(
    private readonly layout: BubbleLayout,
    private readonly shell: GestureShell,
  ) {}

  down(button: number, x: number, y: number): boolean {
    if (button !== 0) return false;
    this.layout.frozen = false;
    this.press = { x, y, moved: false, pending: false };
    this.layout.pressed();
    return true;
  }

  move(x: number, y: number): void {
    const p = this.press;
    if (!p || p.pending || this.layout.frozen) return;
    if (!p.moved) {
      if (Math.abs(x - p.x) + Math.abs(y - p.y) < DRAG_THRESHOLD_PX) return;
      p.moved = true;
    }
    p.pending = true;
    this.layout.frozen = true;
    this.dragPress = p;
    this.shell.drag().then(
      (r) => this.dragAnswered(p, r),
      () => this.dragAnswered(p, null),
    );
  }

  private dragAnswered(p: Press, result: unknown): void {
    p.pending = false;
    if (result !== true) {
      this.layout.frozen = false;
      if (this.dragPress === p) this.dragPress = null;
    }
  }

  up(): void {
    const p = this.press;
    this.press = null;
    if (p && !p.moved && !this.layout.frozen) this.shell.openWorkspace();
  }

  cancel(): void {
    const p = this.press;
    this.press = null;
    if (!p || !p.moved) this.layout.frozen = false;
  }

  dragEnd(): void {
    if (this.press !== null && this.press !== this.dragPress) return;
    this.dragPress = null;
    this.press = null;
    this.layout.frozen = false;
    this.layout.dragEnded();
  }
}
