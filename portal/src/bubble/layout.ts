export type Layout = 'collapsed' | 'panel' | 'toast';

export const HOVER_MS = 150;
export const LEAVE_MS = 300;
export const MESSAGE_MS = 6_000;

type Timer = ReturnType<typeof setTimeout>;

/** The task ball's layout state; every change it decides is sent to the shell. */
export class BubbleLayout {
  layout: Layout = 'collapsed';
  message: string | null = null;
  hovering = false;
  closedByHint = false;
  frozen = false;
  private hoverTimer: Timer | null = null;
  private leaveTimer: Timer | null = null;
  private messageTimer: Timer | null = null;

  constructor(
    private readonly sendLayout: (l: Layout) => void,
    private readonly changed: () => void = () => {},
  ) {}

  set(l: Layout): void {
    if (l === this.layout || this.frozen) return;
    this.layout = l;
    this.sendLayout(l);
    this.changed();
  }

  private clearHover(): void {
    if (this.hoverTimer) clearTimeout(this.hoverTimer);
    this.hoverTimer = null;
  }

  private clearLeave(): void {
    if (this.leaveTimer) clearTimeout(this.leaveTimer);
    this.leaveTimer = null;
  }

  enter(): void {
    if (this.closedByHint) return;
    this.hovering = true;
    this.clearLeave();
    if (!this.hoverTimer) {
      this.hoverTimer = setTimeout(() => {
        this.hoverTimer = null;
        this.set('panel');
      }, HOVER_MS);
    }
  }

  leave(): void {
    this.hovering = false;
    this.closedByHint = false;
    this.clearHover();
    if (!this.leaveTimer) {
      this.leaveTimer = setTimeout(() => {
        this.leaveTimer = null;
        this.set(this.message !== null ? 'toast' : 'collapsed');
      }, LEAVE_MS);
    }
  }

  closePanel(): void {
    this.closedByHint = true;
    this.hovering = false;
    this.clearHover();
    this.clearLeave();
    this.set('collapsed');
  }

  showMessage(text: string): void {
    this.message = text;
    this.set(this.hovering ? 'panel' : 'toast');
    if (this.messageTimer) clearTimeout(this.messageTimer);
    this.messageTimer = setTimeout(() => {
      this.messageTimer = null;
      this.message = null;
      if (!this.hovering) this.set('collapsed');
      this.changed();
    }, MESSAGE_MS);
    this.changed();
  }

  pressed(): void {
    this.hovering = false;
    this.clearHover();
    this.clearLeave();
    if (this.layout !== 'collapsed') this.set('collapsed');
  }

  dragEnded(): void {
    this.hovering = false;
    this.set(this.message !== null ? 'toast' : 'collapsed');
  }

  dispose(): void {
    this.clearHover();
    this.clearLeave();
    if (this.messageTimer) clearTimeout(this.messageTimer);
    this.messageTimer = null;
  }
}
